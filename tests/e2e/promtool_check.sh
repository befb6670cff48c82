#!/bin/sh
# Checks the plug-in's current metrics text with `promtool check metrics`.
# usage: promtool_check.sh QOR_HOST PLUGIN [EMULATOR...]
# EMULATOR runs a cross-built host (for example wine). Exits 77 (skipped) when
# promtool is not installed.
set -eu

if [ "$#" -lt 2 ]; then
  echo "usage: $0 QOR_HOST PLUGIN [EMULATOR...]" >&2
  exit 2
fi
host=$1
plugin=$2
shift 2

if ! command -v promtool >/dev/null 2>&1; then
  echo "promtool not installed (Debian package prometheus); skipping"
  exit 77
fi

text=$(mktemp)
trap 'rm -f "$text"' EXIT INT TERM

# Written to a file first, so that a failing query is not hidden by the pipe.
if ! "$@" "$host" query --plugin "$plugin" metrics.query.current >"$text"; then
  echo "qor-host query failed" >&2
  exit 1
fi
if [ ! -s "$text" ]; then
  echo "the current query returned no metrics text" >&2
  exit 1
fi
promtool check metrics <"$text"
echo "promtool check metrics: ok ($(grep -c '^# TYPE ' "$text") metric families)"
