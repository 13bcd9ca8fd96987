# SPDX-License-Identifier: BSD-3-Clause
"""Runs: one file through a chain, folders of files, a Dask cluster, where files are (paths or
URLs), and progress. Built on the audio, chain and level layers; one output planner for every
command that writes files (`kemra.runs.folders`)."""
