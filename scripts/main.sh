#!/usr/bin/env bash
# Sets up the machine with what ORV needs to run (scripts/setup.sh: the
# build tools and the run-time dependencies, no test or benchmark tools) and
# solves the bundled example problems.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
for example in examples/*.py; do
  echo "== ${example}"
  .venv/bin/python "$example"
done
# the problem files, through the orv command
for problem in examples/data/*; do
  case "$problem" in *.md) continue ;; esac
  echo "== ${problem}"
  .venv/bin/orv solve "$problem" --quiet
done
