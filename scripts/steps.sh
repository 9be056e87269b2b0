# Sourced by the set-up scripts, right after `set -eEuo pipefail`: a failing
# step never ends a script without a sentence. Each step names itself in
# `step` ("installing the Debian packages"); when a command fails, the ERR
# trap says, once, which step stopped and on which command:
#   setup: stopped while installing the Debian packages: `apt-get …` failed with status 100
# (-E hands the trap to functions and subshells; only the script's own
# level speaks, so a failure inside a subshell is told once.)
# shellcheck shell=bash

# Usage: steps_begin NAME (the word that starts each sentence).
steps_begin() {
  steps_name=$1
  step="starting"
  trap 'steps_status=$?; [ "$BASH_SUBSHELL" -eq 0 ] && echo "$steps_name: stopped while $step: \`$BASH_COMMAND\` failed with status $steps_status" >&2' ERR
}
