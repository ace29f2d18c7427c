#!/usr/bin/env bash
# The bash completion of avconfig: what it offers for a table of command
# lines (the last word is the one being completed).
# Usage: avconfig_completion_test.sh COMPLETION_FILE
set -uo pipefail
# shellcheck source=/dev/null
source "$1"
scratch=$(mktemp -d) || exit 1
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" || exit 1
touch machine.reg config.xml
mkdir logs

failures=0
expect() {
  local wanted=$1
  shift
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  _avconfig
  local got="${COMPREPLY[*]}"
  if [[ $got != "$wanted" ]]; then
    echo "'$*': offered '$got', expected '$wanted'" >&2
    failures=$((failures + 1))
  fi
}

expect "--store --log-dir --verbose --help -h --version export export-install import op check reg decrypt batch" avconfig ""
expect "export export-install" avconfig --store machine.db exp
expect "--store" avconfig --st
expect "import export" avconfig reg ""
expect "-o" avconfig reg export -
expect "machine.reg" avconfig reg import m
expect "--caller-id --pass-phrase-file --dry-run --json" avconfig import --
expect "config.xml" avconfig import c
expect "export-install gwb_import epc_unregistered" avconfig op ""
expect "--dry-run" avconfig op gwb_import config.xml --dr
expect "--json" avconfig check --
expect "logs" avconfig --log-dir l
expect "config.xml" avconfig export --pass-phrase-file c
expect "" avconfig export --caller-id ""
exit $((failures > 0))
