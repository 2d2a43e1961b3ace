#!/usr/bin/python3
"""How long a slider change of `drelmo preview` takes to reach the screen, for a
1920x1080 proxy, in Debian's headless chromium.

Each change sets the Contrast slider as a drag does (an input event), then waits
until the page has drawn the new frame and the browser has painted once more. The
time from the event to that paint is the latency; the server's own render time
(from the settings to the frame's bytes) and the size of the frame sent are
reported beside it. The window is 1600x1000, so a fitted frame comes reduced to
the room the page gives it.

Usage: preview_latency.py [DRELMO [MODULE]]   (default: build/bin/drelmo, beside it Drelmo.so)
Needs chromium, chromium-driver and python3-selenium (scripts/install-deps.sh).
"""
import os
import statistics
import struct
import subprocess
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'cli'))
sys.argv[1:] = sys.argv[1:] or ['build/bin/drelmo']
DRELMO = os.path.abspath(sys.argv[1])
MODULE = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else os.path.join(os.path.dirname(DRELMO), 'Drelmo.so')
sys.argv[1:] = [DRELMO, MODULE, os.devnull]
from preview_browser_test import chromium  # noqa: E402

WIDTH, HEIGHT, CHANGES = 1920, 1080, 40

CHANGE = """
const done = arguments[arguments.length - 1];
const slider = document.querySelector('#param-contrast input[type=range]');
const before = document.body.dataset.generation;
const start = performance.now();
slider.value = arguments[0];
slider.dispatchEvent(new Event('input', { bubbles: true }));
const check = () => {
  if (document.body.dataset.busy === 'false' && document.body.dataset.generation !== before)
    requestAnimationFrame(() => done([performance.now() - start, window.drelmo.after.meta.renderMs,
                                      window.drelmo.timing.fetchMs, window.drelmo.timing.drawMs,
                                      window.drelmo.after.pixels.byteLength]));
  else setTimeout(check, 0);
};
check();
"""


def write_png(path, width, height):
    rows = bytearray()
    for y in range(height):
        rows.append(0)  # no filter
        rows += b''.join(bytes((x * 255 // width, y * 255 // height, (x ^ y) & 255)) for x in range(width))

    def chunk(kind, body):
        return struct.pack('>I', len(body)) + kind + body + struct.pack('>I', zlib.crc32(kind + body) & 0xFFFFFFFF)
    with open(path, 'wb') as f:
        f.write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 2, 0, 0, 0)) +
                chunk(b'IDAT', zlib.compress(bytes(rows), 1)) + chunk(b'IEND', b''))


def measure(url, label):
    driver, _ = chromium()
    try:
        driver.set_script_timeout(30)
        driver.get(url)
        driver.execute_async_script(
            "const done = arguments[0];"
            "const check = () => document.body.dataset.generation ? done() : setTimeout(check, 10); check();")
        shown, rendered, fetched, drawn = [], [], [], []
        for i in range(CHANGES):
            latency, render, fetch, draw, sent = driver.execute_async_script(CHANGE, str(-80 + 4 * i))
            shown.append(latency)
            rendered.append(render)
            fetched.append(fetch)
            drawn.append(draw)
        shown.sort()
        print('%-28s slider change to painted frame: median %.0f ms, 90th percentile %.0f ms, max %.0f ms; '
              'medians of its parts: server render %.0f ms, change to frame received %.0f ms, drawing %.0f ms; '
              '%.0f KB of pixels a frame'
              % (label, statistics.median(shown), shown[int(len(shown) * 0.9)], shown[-1],
                 statistics.median(rendered), statistics.median(fetched), statistics.median(drawn), sent / 1024))
    finally:
        driver.quit()


def main():
    folder = tempfile.mkdtemp(prefix='drelmo-latency-')
    image = os.path.join(folder, 'frame.png')
    write_png(image, WIDTH, HEIGHT)
    for label, args in (('8-bit file, After Effects', []), ('16-bit world', ['--depth', '16']),
                        ('float world', ['--depth', '32f'])):
        server = subprocess.Popen([DRELMO, '--plugin', MODULE, 'preview', image, '-q'] + args,
                                  stdout=subprocess.PIPE, text=True)
        try:
            measure(server.stdout.readline().strip(), '%dx%d, %s' % (WIDTH, HEIGHT, label))
        finally:
            server.send_signal(2)
            server.wait()


if __name__ == '__main__':
    main()
