# SPDX-License-Identifier: BSD-3-Clause
"""Channel matrices: `kemra.remix` on arrays and `kemra process --remix` on files, in the
documented float32 order, before the chain, in every run mode."""

import io
import subprocess
import sys

import numpy as np
import pytest
import soundfile

import _kemra_core
import kemra
from kemra.audio.channels import DOWNMIX_K, convert
from kemra.audio.encodings import Encoding
from kemra.audio.io import CHUNK_FRAMES
from kemra.audio.matrices import LAYOUTS, parse_matrix
from kemra.cli.main import main
from kemra.runs.files import process_file

K = np.float32(0.70710677)
PAN = [{"type": "pan", "position": 0.5}]


def loop(x, rows):
    """The documented order, written out: per output, the products of the non-zero gains in input
    order, each rounded to float32, added left to right in float32; no gain at all gives 0."""
    x = np.asarray(x, dtype=np.float32)
    out = np.zeros((len(x), len(rows)), dtype=np.float32)
    for c, row in enumerate(rows):
        terms = [x[:, i] * np.float32(g) for i, g in enumerate(row) if np.float32(g) != 0]
        if terms:
            acc = terms[0]
            for term in terms[1:]:
                acc = (acc + term).astype(np.float32)
            out[:, c] = acc
    return out


def noise(frames, channels, seed=3):
    return np.random.default_rng(seed).uniform(-0.9, 0.9, (frames, channels)).astype(np.float32)


def write(path, data):
    soundfile.write(path, data, 48000, subtype="FLOAT")
    return path


def read(path):
    return soundfile.read(path, dtype="float32", always_2d=True)[0]


def run(args, capsys):
    status = main(["process", *map(str, args)])
    return status, capsys.readouterr().err


MATRICES = [
    ("0.5,0.5", 2),
    ("1,0;0,1;0.5,0.5", 2),
    ("0.3,-1.7,0,2.25;0,0,0,0;0.1,0.1,0.1,0.1", 4),  # inexact gains, a zero gain, a silent row
    ("5.1-to-stereo", 6),
    ("7.1-to-stereo", 8),
    ("stereo-to-ms", 2),
    ("ms-to-stereo", 2),
]


@pytest.mark.parametrize(("text", "inputs"), MATRICES)
def test_arrays_follow_the_written_order_bit_for_bit(text, inputs):
    x = noise(3001, inputs)
    rows = parse_matrix(text).rows
    expected = loop(x, rows)
    for given in (text, rows, np.array(rows, dtype=np.float64)):
        got = kemra.remix(x, given)
        assert got.dtype == np.float32 and got.shape == (len(x), len(rows))
        assert got.tobytes() == expected.tobytes()
    out = np.full((len(x) + 5, len(rows)), 7.0, dtype=np.float32)
    assert kemra.remix(x.astype(np.float64), text, out=out).tobytes() == expected.tobytes()  # taken as float32
    assert np.all(out[len(x):] == 7.0)


def test_the_gains_are_rounded_to_float32_first():
    x = noise(500, 3)
    gains = [[0.1, 1 / 3, -2.7]]
    expected = loop(x, np.array(gains, dtype=np.float32))
    assert kemra.remix(x, "0.1,0.333333333333333333,-2.7").tobytes() == expected.tobytes()
    assert kemra.remix(x, gains).tobytes() == expected.tobytes()


@pytest.mark.parametrize("rows", [
    [[0.3], [-1.7], [2.0], [0.0]],  # one input: any gain
    [[0.3, 0.0, 0.0], [0.0, 0.0, -1.9], [0.0, 0.0, 0.0]],  # at most one non-zero gain a row
    [[0.5, 0.5], [0.5, -0.5], [1.0, 1.0], [1.0, -1.0], [0.25, 4.0]],  # two exact (power-of-two) gains
])
def test_equals_numpys_matrix_product_where_the_docs_say(rows):
    x = noise(4000, len(rows[0]))
    m = np.array(rows, dtype=np.float32)
    product = x @ m.T
    got = kemra.remix(x, rows)
    nonzero = product != 0  # the sign of a zero result is not promised
    assert np.array_equal(got[nonzero], product[nonzero]) and np.all(got[~nonzero] == 0)


def test_named_layouts_have_their_coefficients():
    assert np.float32(LAYOUTS["5.1-to-stereo"][0][2]) == DOWNMIX_K == K
    x = noise(2000, 6)
    # 5.1-to-stereo is the --channels 2 downmix, bit for bit, NaN in the dropped LFE included
    x[::7, 3] = np.nan
    assert kemra.remix(x, "5.1-to-stereo").tobytes() == convert(x, 2).tobytes()
    y = noise(2000, 8)
    seven = kemra.remix(y, "7.1-to-stereo")
    assert np.array_equal(seven[:, 0], y[:, 0] + K * y[:, 2] + K * y[:, 4] + K * y[:, 6])
    assert np.array_equal(seven[:, 1], y[:, 1] + K * y[:, 2] + K * y[:, 5] + K * y[:, 7])
    s = noise(2000, 2)
    ms = kemra.remix(s, "stereo-to-ms")
    assert np.array_equal(ms[:, 0], (s[:, 0] + s[:, 1]) * np.float32(0.5))
    assert np.array_equal(ms[:, 1], (s[:, 0] - s[:, 1]) * np.float32(0.5))
    back = kemra.remix(ms, "ms-to-stereo")
    assert np.array_equal(back, np.stack([ms[:, 0] + ms[:, 1], ms[:, 0] - ms[:, 1]], axis=1))
    np.testing.assert_allclose(back, s, rtol=0, atol=1.2e-7)


@pytest.mark.parametrize(("text", "message"), [
    ("1,2;3", "row 2 has 1 gain and row 1 has 2 gains: every row has one gain per input channel"),
    ("1,,2", "row 1: '' is not a number"),
    ("1,x", "row 1: 'x' is not a number"),
    ("1,nan", "row 1: 'nan' is not a finite float32 gain"),
    ("1,4e38", "row 1: '4e38' is not a finite float32 gain"),
    ("0.5,0.5;", "row 2 has no gains"),
    ("stereo-to-mono", "'stereo-to-mono' is neither a matrix of gains nor a layout (one of: 5.1-to-stereo, "
                       "7.1-to-stereo, stereo-to-ms, ms-to-stereo)"),
])
def test_malformed_matrices_are_refused_in_one_line(tmp_path, capsys, text, message):
    with pytest.raises(ValueError) as refused:
        parse_matrix(text)
    assert str(refused.value) == message
    write(tmp_path / "in.wav", noise(100, 2))
    status, err = run([tmp_path / "in.wav", tmp_path / "out.wav", "-e", "gain", f"--remix={text}"], capsys)
    assert status == 2 and err.splitlines()[-1].startswith(f"kemra: error: argument --remix: {message}")
    assert not (tmp_path / "out.wav").exists()


def test_a_file_runs_through_the_matrix_before_the_chain_chunk_by_chunk(tmp_path, capsys):
    x = noise(2 * CHUNK_FRAMES + 123, 2)  # three chunks
    write(tmp_path / "in.wav", x)
    status, err = run([tmp_path / "in.wav", tmp_path / "out.wav", "-e", "pan position=0.5",
                       "--remix", "1,0;0,1;0.5,0.5"], capsys)
    assert status == 0, err
    mixed = loop(x, [[1, 0], [0, 1], [0.5, 0.5]])
    got = read(tmp_path / "out.wav")
    assert got.shape == (len(x), 3)
    assert got.tobytes() == _kemra_core.process_pipeline(mixed, 48000, PAN).tobytes()
    assert not np.array_equal(got[:, 0], mixed[:, 0])  # the chain (pan) ran after the matrix
    # The same through Python: Encoding takes a layout's name, text or a parsed matrix.
    for remix in ("stereo-to-ms", parse_matrix("0.5,0.5;0.5,-0.5")):
        process_file(tmp_path / "in.wav", tmp_path / "ms.wav", [{"type": "gain"}], encoding=Encoding(remix=remix))
        assert read(tmp_path / "ms.wav").tobytes() == kemra.remix(x, "stereo-to-ms").tobytes()


def test_wrong_counts_fail_that_file_in_one_line_and_the_folder_goes_on(tmp_path, capsys):
    source = tmp_path / "in"
    source.mkdir()
    six = write(source / "film.wav", noise(3000, 6))
    write(source / "song.wav", noise(3000, 2))
    status, err = run([source, tmp_path / "out", "-e", "gain", "--remix", "5.1-to-stereo"], capsys)
    assert status == 1
    lines = [line for line in err.splitlines() if line.startswith("kemra: error")]
    assert lines == [f"kemra: error: {source / 'song.wav'}: --remix 5.1-to-stereo has 6 gains per row (one per "
                     "input channel) and the input has 2 channels"]
    assert read(tmp_path / "out" / "film.wav").tobytes() == convert(read(six), 2).tobytes()
    assert not (tmp_path / "out" / "song.wav").exists()
    status, err = run([source / "song.wav", tmp_path / "x.wav", "-e", "gain", "--remix", "1,1,1"], capsys)
    assert status == 1 and err.strip() == (f"kemra: error: {source / 'song.wav'}: --remix 1,1,1 has 3 gains per row "
                                           "(one per input channel) and the input has 2 channels")


def test_channels_and_remix_are_one_or_the_other(tmp_path, capsys):
    write(tmp_path / "in.wav", noise(100, 2))
    status, err = run([tmp_path / "in.wav", tmp_path / "out.wav", "-e", "gain", "--channels", "1",
                       "--remix", "0.5,0.5"], capsys)
    assert status == 2 and "argument --remix: not allowed with argument --channels" in err
    with pytest.raises(kemra.AudioError, match=r"in\.wav: give --channels or --remix, not both$"):
        process_file(tmp_path / "in.wav", tmp_path / "out.wav", [{"type": "gain"}],
                     encoding=Encoding(channels=1, remix="0.5,0.5"))
    assert not (tmp_path / "out.wav").exists()


def test_help_lists_the_layouts(capsys):
    with pytest.raises(SystemExit):
        main(["process", "--help"])
    text = " ".join(capsys.readouterr().out.split())
    for name in LAYOUTS:
        assert name in text


def test_a_pipe_is_remixed_too(tmp_path):
    x = noise(3000, 2)
    done = subprocess.run([sys.executable, "-m", "kemra", "process", "-", "-", "-e", "gain", "--remix",
                           "ms-to-stereo"], input=write(tmp_path / "in.wav", x).read_bytes(), capture_output=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    piped = soundfile.read(io.BytesIO(done.stdout), dtype="float32", always_2d=True)[0]
    assert piped.tobytes() == loop(x, [[1, 1], [1, -1]]).tobytes()
