#!/usr/bin/env bash
# Fails on any finding of shellcheck in the repository's shell scripts: the
# *.sh files and every other file whose first line starts a shell, as git
# knows them (nothing of a build tree). The settings are .shellcheckrc's at
# the top.
#   usage: check_shell_scripts.sh TOP
set -euo pipefail

cd "$1"
scripts=()
while IFS= read -r -d '' file; do
  case $file in
    *.sh) scripts+=("$file") ;;
    *) if head -n 1 "$file" | grep -qE '^#!.*[/ ](ba|da)?sh( |$)'; then scripts+=("$file"); fi ;;
  esac
done < <(git ls-files -z)
shellcheck "${scripts[@]}"
