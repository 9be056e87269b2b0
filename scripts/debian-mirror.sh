# Sourced by the set-up scripts: debian_mirror prints the Debian archive
# the system installs from.
# shellcheck shell=bash

# The Debian archive the system installs from: the URL of the first source
# of the release's own suite, read from one-line entries
# ("deb [options] URL suite components") and deb822 ".sources" stanzas.
# The first line is kept by a reader that reads to the end: a reader that
# stopped early (head -n1) would kill the writers of the later lines with
# SIGPIPE, and under pipefail the caller would die with status 141 and no
# word, as it did when the sources named one mirror twice.
# Usage: debian_mirror [APT_FOLDER] (default /etc/apt; tests name another).
debian_mirror() {
  local codename apt=${1:-/etc/apt}
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
  {
    local f
    for f in "$apt/sources.list" "$apt"/sources.list.d/*.list; do
      [ -f "$f" ] || continue
      sed -e 's/#.*//' "$f" | awk -v want="$codename" '
        $1 == "deb" {
          i = 2
          if ($i ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
          if ($(i + 1) == want) print $i
        }'
    done
    for f in "$apt"/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      awk -v want="$codename" '
        function flush() {
          if (types ~ /(^| )deb( |$)/ && enabled != "no" && (" " suites " ") ~ (" " want " ") && uri != "") print uri
          types = ""; uri = ""; suites = ""; enabled = ""
        }
        /^[ \t]*#/ { next }
        /^[ \t]*$/ { flush(); next }
        { key = tolower($1); $1 = ""; sub(/^[ \t]+/, "") }
        key == "types:" { types = $0 }
        key == "uris:" { split($0, u, /[ \t]+/); uri = u[1] }
        key == "suites:" { suites = $0 }
        key == "enabled:" { enabled = tolower($0) }
        END { flush() }' "$f"
    done
  } | awk 'NR == 1'
}
