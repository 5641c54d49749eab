#!/usr/bin/env bash
# The README's Python examples, run as written in a fresh virtual environment (no system packages)
# with the wheel given as $1: first without extras (each part that needs one must stop with one line
# naming it, and `python -m iq compare` must write nothing), then with '[images,dataset,torch]',
# which must bring everything the examples import.
set -euo pipefail
cd "$(dirname "$0")/.."
wheel=$(realpath "$1")
venv=build/readme-venv
rm -rf "$venv"
/usr/bin/python3 -m venv "$venv"
pip() { "$venv/bin/python" -m pip install -q --disable-pip-version-check "$@"; }
pip "$wheel"
"$venv/bin/python" python/tests_readme/check_readme.py --missing-extras
start=$(date +%s)
pip "$wheel[images,dataset,torch]"
echo "extras installed in $(( $(date +%s) - start )) s"
"$venv/bin/python" python/tests_readme/check_readme.py --examples README.md
