#!/usr/bin/env bash
# Runs vorn_inspect on a small generated example.
set -euo pipefail
build=${1:-build}
bin="$build/cmd/vorn_inspect/vorn_inspect"
"$bin" help
