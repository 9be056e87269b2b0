#!/usr/bin/env bash
# Installs everything Quillmere needs to build and test on Debian 12, then
# fetches ONNX Runtime into third_party/onnxruntime (ignored by git).
# Idempotent: a second run only checks that everything is in place.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
ort_dir="$here/third_party/onnxruntime"
ort_version=1.30.0

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates curl
  libsqlite3-dev nlohmann-json3-dev libfmt-dev libtbb-dev
  libraw-dev libturbojpeg0-dev libjpeg62-turbo-dev libpng-dev libtiff-dev libwebp-dev
  libexiv2-dev libcurl4-openssl-dev libssl-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libsecret-1-dev libdbus-1-dev
  libglib2.0-dev libicu-dev libbrotli-dev
  libvulkan-dev mesa-vulkan-drivers glslc
  libgtest-dev libgmock-dev libbenchmark-dev
  python3-onnx python3-numpy
  xvfb xauth webkit2gtk-driver dbus-x11 gnome-keyring
)

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  as_root apt-get update -qq
  DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# ONNX Runtime: Debian 12 has no package. The shared library comes from the
# npm package onnxruntime-node, the C/C++ headers from the next Debian
# release's libonnxruntime-dev, fetched under a private apt configuration so
# the system's own sources stay untouched.
if [ ! -f "$ort_dir/lib/libonnxruntime.so.1" ] || [ ! -f "$ort_dir/include/onnxruntime_cxx_api.h" ]; then
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  mkdir -p "$ort_dir/lib" "$ort_dir/include"

  (cd "$scratch" && npm pack --silent "onnxruntime-node@$ort_version" >/dev/null)
  tar -xzf "$scratch"/onnxruntime-node-*.tgz -C "$scratch" package/bin/napi-v6/linux/x64/libonnxruntime.so.1
  cp "$scratch/package/bin/napi-v6/linux/x64/libonnxruntime.so.1" "$ort_dir/lib/"

  # The archive is the one the system already uses; only the suite differs.
  mirror=$( (cat /etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2>/dev/null || true) \
             | grep -E '^(URIs:|deb )' | grep -v security | head -n1 | awk '{print $2}')
  [ -n "$mirror" ] || { echo "setup: no Debian mirror found in the apt sources" >&2; exit 1; }
  apt_root="$scratch/apt"
  mkdir -p "$apt_root/lists/partial" "$apt_root/cache/archives/partial" "$apt_root/etc" "$apt_root/pkgs"
  echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror trixie main" > "$apt_root/etc/sources.list"
  apt_opts=(
    -o "Dir::Etc::sourcelist=$apt_root/etc/sources.list"
    -o "Dir::Etc::sourceparts=/dev/null"
    -o "Dir::State::Lists=$apt_root/lists"
    -o "Dir::Cache=$apt_root/cache"
    -o "Dir::State::status=/var/lib/dpkg/status"
    -o "APT::Sandbox::User=root"
  )
  apt-get "${apt_opts[@]}" update -qq
  (cd "$apt_root/pkgs" && apt-get "${apt_opts[@]}" download -qq libonnxruntime-dev)
  dpkg-deb -x "$apt_root"/pkgs/libonnxruntime-dev_*.deb "$scratch/dev"
  hdr=$(dirname "$(find "$scratch/dev" -name onnxruntime_cxx_api.h | head -n1)")
  cp "$hdr"/*.h "$ort_dir/include/"
  echo "$ort_version" > "$ort_dir/VERSION"
  echo "setup: ONNX Runtime $ort_version in $ort_dir"
fi

# The page's tools: Node.js 20.19 or later with npm (the machine's own; Debian
# 12's nodejs is too old for the page's build), then the locked packages.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "setup: the page needs Node.js 20.19 or later with npm on the PATH" >&2
  exit 1
fi
if [ ! -f "$here/ui/node_modules/.package-lock.json" ] || [ "$here/ui/package-lock.json" -nt "$here/ui/node_modules/.package-lock.json" ]; then
  (cd "$here/ui" && npm ci --no-audit --no-fund --loglevel=error)
fi
