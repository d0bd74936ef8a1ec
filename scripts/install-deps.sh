#!/usr/bin/env bash
# Installs every Debian package that building and testing needs. Idempotent: packages already
# present are skipped, and the package lists are refreshed only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache mold pkg-config git curl ca-certificates openssl
  libboost1.81-dev libboost-url1.81-dev
  nlohmann-json3-dev libfmt-dev libcurl4-openssl-dev libssl-dev libicu-dev liblua5.4-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libzstd-dev libsimdjson-dev libxxhash-dev python3-jieba
  # The embedded web front end: its Brotli streams are decoded with libbrotli; its tests compare
  # them with the brotli tool's own decoding.
  libbrotli-dev brotli
  # HTTP/2 without TLS in the server; h2load and an HTTP/2 client for its tests and benchmark.
  libnghttp2-dev nghttp2-client python3-httpx python3-h2
  python3 python3-venv
  libzip-dev liblzma-dev zlib1g-dev libexpat1-dev libgumbo-dev libglib2.0-dev
  libx11-dev libxtst-dev libxrandr-dev libpng-dev
  xvfb xdotool tmux jq
  # The desktop shell: window and web view, tray indicator, notifications, global hotkey; its
  # tests and benchmark drive it with X and D-Bus tools and Debian's python3 bindings.
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev libkeybinder-3.0-dev
  x11-utils dbus python3-xlib python3-dbus python3-gi gir1.2-gtk-3.0 gir1.2-webkit2-4.1
  # A notification daemon, for the suite that watches notifications reach the session bus.
  dunst
  # Opening files and links from the window (xdg-open), revealing them in the file manager (gdbus).
  xdg-utils libglib2.0-bin
  # Remote access: QR codes; its tests read the codes back and probe a local STUN server.
  libqrencode-dev librsvg2-bin zbar-tools coturn jq
  # The front end's browser suites drive Debian's Chromium (no browser download); CJK fonts make
  # Chinese texts render as in the screenshot baselines.
  chromium fonts-noto-cjk
)

# Only the fuzz script (scripts/fuzz.sh) needs clang with libFuzzer; the build itself does not.
if [ "${1:-}" = "--fuzz" ]; then
  packages=(clang-16 libclang-rt-16-dev libsimdjson-dev libfmt-dev libicu-dev libcurl4-openssl-dev
    libssl-dev libboost1.81-dev libboost-url1.81-dev nlohmann-json3-dev pkg-config)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Node.js may come from another packaging of the same version; only its absence matters.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
