#!/usr/bin/env bash
# Installs the Debian packages the build and tests need, when any is missing.
# As root it runs apt-get; otherwise it prints the command to run and fails.
set -euo pipefail

packages=(cmake g++ make pkg-config libgtest-dev libgmock-dev libopenimageio-dev libjpeg-dev libcli11-dev nlohmann-json3-dev fonts-dejavu-core)
# Movies in the tool: FFmpeg's libraries and libzimg, and ffmpeg itself for the tests' clips.
packages+=(libavformat-dev libavcodec-dev libswscale-dev libavutil-dev libzimg-dev ffmpeg)
# strace, for the tests that count the threads a render starts.
packages+=(strace)
# The render farm: Slurm and munge, for `drelmo submit` and the private cluster of
# scripts/slurm.sh that its tests run.
packages+=(slurm-wlm munge)
# The frei0r bridge: its header, and the applications its tests run it in.
packages+=(frei0r-plugins-dev melt gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-bad)
# The MLT filter: MLT's headers.
packages+=(libmlt-dev libmlt++-dev)
# The preview: cpp-httplib; its page's test: headless chromium driven through
# chromium-driver by Selenium, with Debian's own Python.
packages+=(libcpp-httplib-dev chromium chromium-driver python3-selenium)
# `install-deps.sh fuzz`: clang and its sanitizer and libFuzzer runtimes as well.
if [ "${1:-}" = "fuzz" ]; then packages+=(clang libclang-rt-14-dev); fi
# The MLT filter in Kdenlive and Shotcut, run under Xvfb: Kdenlive driven through its
# D-Bus interface (gdbus), Shotcut through the accessibility bus (AT-SPI from
# Debian's Python), both with xdotool; xprop names the accessibility bus.
packages+=(kdenlive shotcut xvfb xdotool x11-utils libglib2.0-bin dbus-daemon at-spi2-core python3-pyatspi)
# `install-deps.sh bench`: Google Benchmark, oiiotool for the end-to-end comparison,
# and OpenColorIO as a peer in the benchmarks.
if [ "${1:-}" = "bench" ]; then packages+=(libbenchmark-dev openimageio-tools libopencolorio-dev); fi

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages: ${missing[*]}" >&2
    echo "Install them with: sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
    exit 1
fi

echo "Installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
