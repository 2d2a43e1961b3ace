#!/usr/bin/python3
"""drelmo preview in a real browser: Debian's chromium, headless, driven through
chromium-driver by Selenium.

Starts `drelmo preview` on the demo chart, checks that the page has a control for
every parameter the plug-in declares (from `drelmo info --json`) with its declared
range and default, chooses the 8-bit world, moves the Contrast slider, picks the
Pivot by clicking a pixel, waits for the new frame and compares its pixels byte for
byte with what the command line shown writes when run, and saves a screenshot.
Then: a full-size frame that arrives after a change is not shown; a page of
another origin, with or without the token, gets nothing and changes nothing the
user sees; the layout at 800, 1024, 1366 and 1920 pixels wide, checked through the
page's element boxes (screenshots beside SCREENSHOT, named by width); exposure,
readout and the pivot picked on a float image's highlight.

Usage: preview_browser_test.py DRELMO MODULE SCREENSHOT.png
"""
import http.server
import threading
import time
import json
import os
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select, WebDriverWait

DRELMO, MODULE, SCREENSHOT = (os.path.abspath(a) for a in sys.argv[1:4])


def read_png(path):
    """Width, height, channels, bit depth and the samples of a non-interlaced PNG."""
    with open(path, 'rb') as f:
        data = f.read()
    assert data[:8] == b'\x89PNG\r\n\x1a\n'
    pos, idat = 8, b''
    while pos < len(data):
        length, kind = struct.unpack('>I4s', data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b'IHDR':
            width, height, depth, colour, _, _, interlace = struct.unpack('>IIBBBBB', body)
            assert interlace == 0
        elif kind == b'IDAT':
            idat += body
        pos += 12 + length
    channels = {0: 1, 2: 3, 4: 2, 6: 4}[colour]
    bpp = channels * depth // 8
    stride = width * bpp
    raw = zlib.decompress(idat)
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        row = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = row[i - bpp] if i >= bpp else 0
            b = previous[i]
            c = previous[i - bpp] if i >= bpp else 0
            if kind == 1:
                row[i] = (row[i] + a) & 255
            elif kind == 2:
                row[i] = (row[i] + b) & 255
            elif kind == 3:
                row[i] = (row[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                row[i] = (row[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(row)
        previous = row
    flat = b''.join(rows)
    if depth == 16:
        samples = list(struct.unpack('>%dH' % (len(flat) // 2), flat))
    else:
        samples = list(flat)
    return width, height, channels, depth, samples


def chromium():
    options = webdriver.ChromeOptions()
    options.binary_location = '/usr/bin/chromium'
    for flag in ('--headless=new', '--disable-gpu', '--disable-quic', '--no-first-run',
                 '--disable-background-networking', '--disable-component-update', '--disable-sync',
                 '--window-size=1600,1000', '--force-device-scale-factor=1'):
        options.add_argument(flag)
    # Chromium's sandbox refuses to start as root, as CI runs.
    if os.geteuid() == 0:
        options.add_argument('--no-sandbox')
    profile = tempfile.mkdtemp(prefix='drelmo-chromium-')
    options.add_argument('--user-data-dir=' + profile)
    # Selenium gives chromedriver 30 s to listen, which a machine short of memory
    # for its page cache can take just to load it: try again before giving up.
    for attempt in range(3):
        try:
            return webdriver.Chrome(service=Service('/usr/bin/chromedriver'), options=options), profile
        except WebDriverException:
            if attempt == 2:
                raise


def write_pfm(path, width, height, pixel):
    """A float RGB Portable Float Map; pixel(x, y) gives (r, g, b)."""
    rows = []
    for y in reversed(range(height)):  # its rows run bottom to top
        rows.append(b''.join(struct.pack('<3f', *pixel(x, y)) for x in range(width)))
    with open(path, 'wb') as f:
        f.write(b'PF\n%d %d\n-1.0\n' % (width, height) + b''.join(rows))


# How the page stands at each width: the boxes of what must be on screen.
BOXES = """
const box = (e) => { const r = e.getBoundingClientRect();
                     return {l: r.left, t: r.top, r: r.right, b: r.bottom, w: r.width, h: r.height}; };
const named = {};
for (const id of ['controls', 'viewer', 'stage', 'before', 'after', 'host', 'depth', 'render-full', 'download',
                  'command', 'copy', 'pick', 'exposure', 'status', 'pointer', 'toggle-controls'])
  named[id] = box(document.getElementById(id));
for (const e of document.querySelectorAll('.toolbar button, .toolbar label'))
  named['toolbar ' + (e.dataset.view || e.dataset.zoom || e.id || e.textContent.trim())] = box(e);
named.header = box(document.querySelector('header'));
named.footer = box(document.querySelector('footer'));
named.toolbar = box(document.querySelector('.toolbar'));
const controls = document.getElementById('controls');
// Nothing in the controls' column is wider than the column.
named.controls.inner = Math.max(...Array.from(controls.querySelectorAll('*'), (e) => e.getBoundingClientRect().right));
return [innerWidth, innerHeight, named];
"""


class PreviewInBrowser(unittest.TestCase):
    # One browser and one demo folder for every case: starting chromium is the
    # slowest step of all on a busy machine.
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix='drelmo-preview-')
        # As the README runs it: `make demo`, then the chart by its relative name.
        cls.run_drelmo('demo', '-q', '-o', 'drelmo-demo')
        cls.image = 'drelmo-demo/before.png'
        cls.driver, cls.profile = chromium()
        # Generous: a loaded machine takes its time over a first frame.
        cls.wait = WebDriverWait(cls.driver, 120)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        shutil.rmtree(cls.dir, ignore_errors=True)
        shutil.rmtree(cls.profile, ignore_errors=True)

    def setUp(self):
        self.server = None

    def serve(self, *args):
        self.server = subprocess.Popen([DRELMO, '--plugin', MODULE, 'preview', '-q'] + list(args),
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                       cwd=self.dir)
        self.url = self.server.stdout.readline().strip()
        if not self.url.startswith('http://127.0.0.1:') or '/?token=' not in self.url:
            self.fail('drelmo preview printed %r: %s' % (self.url, self.server.stderr.read()))
        self.driver.get(self.url)
        self.settled(' render ')

    def tearDown(self):
        self.driver.get('about:blank')
        if self.server:
            self.server.send_signal(2)
            self.assertEqual(self.server.wait(timeout=120), 0)
            self.server.stdout.close()
            self.server.stderr.close()

    @classmethod
    def run_drelmo(cls, *args):
        return subprocess.run([DRELMO, '--plugin', MODULE] + list(args), check=True, capture_output=True,
                              text=True, cwd=cls.dir).stdout

    def settled(self, command_part):
        """Waits until no frame is being asked for and the command shown has command_part."""
        self.wait.until(lambda d: d.execute_script(
            "return document.body.dataset.busy === 'false' && "
            "document.getElementById('command').textContent.includes(arguments[0])", command_part))

    def test_controls_follow_declarations_and_frames_match_drelmo_render(self):
        d = self.driver
        self.serve(self.image)
        declared = json.loads(self.run_drelmo('info', '--json'))['params']
        self.assertEqual(len(d.find_elements(By.CSS_SELECTOR, '#params .param')), len(declared))
        for p in declared:
            key = p['name'].lower().replace(' ', '-')
            row = d.find_element(By.ID, 'param-' + key)
            if p['type'] in ('float slider', 'fixed slider'):
                slider = row.find_element(By.CSS_SELECTOR, 'input[type=range]')
                field = row.find_element(By.CSS_SELECTOR, 'input[type=number]')
                self.assertEqual(float(slider.get_attribute('min')), p['slider_min'], key)
                self.assertEqual(float(slider.get_attribute('max')), p['slider_max'], key)
                self.assertEqual(float(field.get_attribute('min')), p['valid_min'], key)
                self.assertEqual(float(field.get_attribute('max')), p['valid_max'], key)
                self.assertEqual(float(field.get_attribute('value')), p['default'], key)
            elif p['type'] == 'popup':
                select = Select(row.find_element(By.TAG_NAME, 'select'))
                self.assertEqual([o.text for o in select.options], [c.strip() for c in p['choices']])
                self.assertEqual(select.first_selected_option.get_attribute('value'), str(p['default']))
            elif p['type'] == 'checkbox':
                self.assertEqual(row.find_element(By.CSS_SELECTOR, 'input[type=checkbox]').is_selected(),
                                 p['default'])
            elif p['type'] == 'colour':
                field = row.find_element(By.CSS_SELECTOR, 'input[type=text]')
                self.assertEqual(field.get_attribute('value'), ','.join(map(str, p['default'])))
                self.assertEqual(len(row.find_elements(By.CSS_SELECTOR, 'input[type=color]')), 1)
            else:
                self.fail('no control expected for ' + p['type'])

        # A slider's end is its maximum, though its steps from the minimum fall short
        # of it (Contrast width: 0.001 to 1 in steps of 0.01); 1 is the default, so
        # the command leaves it out.
        width = d.find_element(By.CSS_SELECTOR, '#param-contrast-width input[type=range]')
        width.send_keys(Keys.HOME)
        self.settled('--contrast-width 0.001')
        width.send_keys(Keys.END)
        self.assertEqual(d.find_element(By.CSS_SELECTOR, '#param-contrast-width input[type=number]')
                         .get_attribute('value'), '1')
        self.wait.until(lambda d: '--contrast-width' not in d.find_element(By.ID, 'command').text)

        # The 8-bit world, whose bytes are the page's, then the Contrast slider
        # dragged right of its middle and a pixel of the chart picked as the Pivot.
        Select(d.find_element(By.ID, 'depth')).select_by_value('8')
        self.settled('--depth 8')
        slider = d.find_element(By.CSS_SELECTOR, '#param-contrast input[type=range]')
        ActionChains(d).drag_and_drop_by_offset(slider, slider.size['width'] // 5, 0).perform()
        contrast = d.find_element(By.CSS_SELECTOR, '#param-contrast input[type=number]').get_attribute('value')
        self.assertGreater(float(contrast), 0)
        self.settled('--contrast ' + contrast)
        d.find_element(By.ID, 'pick').click()
        before = d.find_element(By.ID, 'before')
        ActionChains(d).move_to_element_with_offset(before, -before.size['width'] // 4, 0).click().perform()
        self.settled('--pivot')
        pivot = d.find_element(By.CSS_SELECTOR, '#param-pivot input[type=text]').get_attribute('value')

        # At 1:1 the frame comes whole, not reduced to the room it has.
        seq = d.execute_script("return window.drelmo.seq")
        d.find_element(By.CSS_SELECTOR, '[data-zoom="1"]').click()
        self.wait.until(lambda d: d.execute_script(
            "return document.body.dataset.busy === 'false' && window.drelmo.shownSeq > arguments[0]", seq))
        shown = d.find_element(By.ID, 'command').text
        # The tool by its path, since it is not on PATH here.
        self.assertEqual(shown, '%s render drelmo-demo/before.png -o drelmo-demo/before-drelmo.png '
                         '--depth 8 --contrast %s --pivot %s' % (shlex.quote(os.path.realpath(DRELMO)), contrast, pivot))
        output = os.path.join(self.dir, 'drelmo-demo', 'before-drelmo.png')
        frame = d.execute_script(
            "const f = window.drelmo.after;"
            "const c = document.getElementById('after');"
            "const shown = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;"
            "return [f.meta.width, f.meta.height, Array.from(f.pixels), Array.from(shown)];")
        width, height, pixels, on_canvas = frame

        # The command shown, run as it is, gives the frame on screen: its 16-bit
        # file holds each 8-bit world byte b as b * 257.
        argv = shlex.split(shown)
        subprocess.run([argv[0], '--plugin', MODULE] + argv[1:], check=True, cwd=self.dir)
        w, h, channels, depth, samples = read_png(output)
        self.assertEqual((w, h, channels, depth), (width, height, 4, 16))
        self.assertTrue(all(s % 257 == 0 for s in samples))
        self.assertEqual(pixels, [s // 257 for s in samples])
        # What the canvas shows is the frame, wherever it is opaque (the canvas keeps
        # other pixels premultiplied).
        opaque = [i for i in range(0, len(pixels), 4) if pixels[i + 3] == 255]
        self.assertGreater(len(opaque), len(pixels) // 8)
        self.assertEqual([on_canvas[i:i + 4] for i in opaque], [pixels[i:i + 4] for i in opaque])
        # And it is not the input: the effect changed the frame.
        self.assertNotEqual(pixels, d.execute_script("return Array.from(window.drelmo.before.pixels)"))

        # Fitted, the frame comes reduced to its room.
        d.find_element(By.CSS_SELECTOR, '[data-zoom=fit]').click()
        self.wait.until(lambda d: d.execute_script(
            "return document.body.dataset.busy === 'false' && window.drelmo.after.meta.width < arguments[0]", width))
        small = d.execute_script("const m = window.drelmo.after.meta; return [m.width, m.height, m.renderWidth]")
        self.assertEqual(small[2], width)
        self.assertAlmostEqual(small[0] / small[1], width / height, delta=0.02)

        # The split view, its divider dragged left of the middle.
        d.find_element(By.CSS_SELECTOR, '[data-view=split]').click()
        divider = d.find_element(By.ID, 'divider')
        ActionChains(d).drag_and_drop_by_offset(divider, -before.size['width'] // 5, 0).perform()
        split = d.execute_script("return document.getElementById('stage').style.getPropertyValue('--split')")
        self.assertAlmostEqual(float(split.rstrip('%')), 30, delta=2)
        d.save_screenshot(SCREENSHOT)

    def change_contrast(self, value):
        self.driver.execute_script(
            "const s = document.querySelector('#param-contrast input[type=range]');"
            "s.value = arguments[0]; s.dispatchEvent(new Event('input', {bubbles: true}));", str(value))
        self.settled('--contrast %s' % value)

    def test_a_late_full_size_frame_never_replaces_newer_settings(self):
        d = self.driver
        self.serve(self.image)
        self.change_contrast(20)
        # Full-size replies are held back 1.5 s, as an 8K render would be; a change
        # made meanwhile renders its proxy first.
        d.execute_script("""
            const real = window.fetch;
            window.lateFrames = 0;
            window.fetch = async (url, options) => {
              const response = await real(url, options);
              if (!String(url).includes('/api/render?') || !String(url).includes('size=full')) return response;
              const body = await response.arrayBuffer();
              await new Promise((done) => setTimeout(done, 1500));
              window.lateFrames += 1;
              return new Response(body, {status: response.status});
            };""")
        d.find_element(By.ID, 'render-full').click()
        self.change_contrast(-80)
        self.wait.until(lambda d: d.execute_script("return window.lateFrames === 1 && "
                                                   "document.body.dataset.busy === 'false'"))
        shown = d.execute_script("const s = window.drelmo; return [s.after.meta.seq, s.seq, s.size, "
                                 "s.after.meta.values.contrast, document.getElementById('command').textContent]")
        self.assertEqual(shown[0], shown[1])
        self.assertEqual(shown[2:4], ['proxy', '-80'])
        self.assertIn('--contrast -80', shown[4])
        # With no change meanwhile, the full-size frame is shown, with its command.
        d.find_element(By.ID, 'render-full').click()
        self.wait.until(lambda d: d.execute_script("return window.lateFrames === 2 && window.drelmo.size === 'full' && "
                                                   "document.body.dataset.busy === 'false'"))
        self.assertIn('--contrast -80', d.find_element(By.ID, 'command').text)

    def test_a_page_of_another_origin_gets_nothing_and_changes_nothing(self):
        d = self.driver
        self.serve(self.image)
        self.change_contrast(20)
        token = self.url.split('token=')[1]
        api = self.url.split('/?')[0] + '/api/render?depth=8&contrast=90&seq=99999'
        # The foreign page, on another port of this machine: it asks for frames
        # with the token and without, and frames the preview itself.
        foreign = ('<!doctype html><iframe id="f" src="%s"></iframe><script>'
                   'window.answers = [];'
                   'for (const u of ["%s", "%s&token=%s", "%s&token=%s&client=%s"])'
                   '  for (let i = 0; i < 5; i++)'
                   '    fetch(u, {mode: "no-cors"}).then((r) => answers.push(r.type + r.status),'
                   '                                  (e) => answers.push("refused"));'
                   '</script>' % (self.url, api, api, token, api, token,
                                  d.execute_script("return window.drelmo.client")))

        class Page(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header('Content-Type', 'text/html')
                self.end_headers()
                self.wfile.write(foreign.encode())

            def log_message(self, *args):
                pass
        page = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Page)
        self.addCleanup(page.server_close)
        threading.Thread(target=page.serve_forever, daemon=True).start()
        try:
            generation = int(d.execute_script("return document.body.dataset.generation"))
            d.switch_to.new_window('tab')
            d.get('http://127.0.0.1:%d/' % page.server_address[1])
            WebDriverWait(d, 120).until(lambda d: d.execute_script("return window.answers.length") == 15)
            # No-cors answers are opaque whatever the server said; what counts is
            # that none of them rendered anything, seen from the user's page.
            d.close()
            d.switch_to.window(d.window_handles[0])
        finally:
            page.shutdown()
        self.assertIn('--contrast 20', d.find_element(By.ID, 'command').text)
        self.assertNotIn('--depth 8', d.find_element(By.ID, 'command').text)
        self.change_contrast(25)
        self.assertEqual(int(d.execute_script("return document.body.dataset.generation")), generation + 1)

    def test_layout_gives_the_picture_the_window(self):
        d = self.driver
        self.serve(self.image)
        folder, name = os.path.split(SCREENSHOT)
        for width, height in ((800, 600), (1024, 768), (1366, 768), (1920, 1080)):
            d.execute_cdp_cmd('Emulation.setDeviceMetricsOverride',
                              {'width': width, 'height': height, 'deviceScaleFactor': 1, 'mobile': False})
            # Two frames for the resize to reach the layout and the canvases' size.
            d.execute_async_script("const done = arguments[0];"
                                   "requestAnimationFrame(() => requestAnimationFrame(() => done()))")
            W, H, boxes = d.execute_script(BOXES)
            self.assertEqual((W, H), (width, height))
            for label, b in boxes.items():
                self.assertTrue(b['w'] > 0 and b['h'] > 0, '%d: %s has no size' % (width, label))
                self.assertTrue(b['l'] >= -0.5 and b['t'] >= -0.5 and b['r'] <= W + 0.5 and b['b'] <= H + 0.5,
                                '%d: %s is cut off: %r' % (width, label, b))

            self.assertLessEqual(boxes['controls'].pop('inner'), boxes['controls']['r'] + 0.5,
                                 '%d: the controls are wider than their column' % width)

            def apart(a, b):
                p, q = boxes[a], boxes[b]
                return p['r'] <= q['l'] + 0.5 or q['r'] <= p['l'] + 0.5 or p['b'] <= q['t'] + 0.5 or q['b'] <= p['t'] + 0.5
            for a, b in (('controls', 'viewer'), ('before', 'after'), ('toolbar', 'before'), ('toolbar', 'after'),
                         ('before', 'footer'), ('after', 'footer'), ('header', 'controls'), ('header', 'viewer'),
                         ('before', 'pointer'), ('after', 'pointer'), ('command', 'copy')):
                self.assertTrue(apart(a, b), '%d: %s overlaps %s: %r %r' % (width, a, b, boxes[a], boxes[b]))
            toolbar = [k for k in boxes if k.startswith('toolbar ')]
            for i, a in enumerate(toolbar):
                for b in toolbar[i + 1:]:
                    self.assertTrue(apart(a, b), '%d: %s overlaps %s' % (width, a, b))
            # The picture fills the room it has along one side, up or down.
            stage, after = boxes['stage'], boxes['after']
            self.assertTrue(abs(after['w'] - (stage['w'] - 8) / 2) < 2 or abs(after['h'] - (stage['h'] - 22)) < 2,
                            '%d: the picture does not fit its room: %r in %r' % (width, after, stage))
            if width >= 1024:
                self.assertGreaterEqual(stage['w'], 0.7 * W, '%d: the picture has %r' % (width, stage))
                self.assertGreaterEqual(stage['h'], 0.7 * H, '%d: the picture has %r' % (width, stage))
            d.save_screenshot(os.path.join(folder, '%s-%d.png' % (os.path.splitext(name)[0], width)))
        d.execute_cdp_cmd('Emulation.clearDeviceMetricsOverride', {})

    def test_float_highlights_through_exposure_readout_and_pick(self):
        d = self.driver
        # 0.25 grey, with a highlight of 4 (two stops above white) in its middle.
        write_pfm(os.path.join(self.dir, 'hdr.pfm'), 64, 32,
                  lambda x, y: (4.0, 3.0, 2.0) if 24 <= x < 40 and 8 <= y < 24 else (0.25, 0.25, 0.25))
        self.serve('hdr.pfm', '-o', 'hdr-out.exr', '--depth', '32f')
        pixel = "const f = window.drelmo.before; const i = (arguments[0] * 64 + arguments[1]) * 4;" \
                "return Array.from(f.pixels.slice(i, i + 3));"
        self.assertEqual(d.execute_script(pixel, 16, 32), [255, 255, 255])
        self.assertEqual(d.execute_script(pixel, 2, 2), [64, 64, 64])
        d.execute_script("const e = document.getElementById('exposure'); e.value = '-2';"
                         "e.dispatchEvent(new Event('input', {bubbles: true}));")
        self.wait.until(lambda d: d.execute_script(
            "return document.body.dataset.busy === 'false' && window.drelmo.before.meta.exposure === -2"))
        self.assertEqual(d.execute_script(pixel, 16, 32), [255, 191, 128])
        self.assertEqual(d.execute_script(pixel, 2, 2), [16, 16, 16])
        self.assertEqual(d.execute_script("return window.drelmo.after.meta.exposure"), -2)
        # The exposure is the view's: the command does not have it.
        self.assertNotIn('exposure', d.find_element(By.ID, 'command').text)

        before = d.find_element(By.ID, 'before')
        ActionChains(d).move_to_element(before).perform()
        self.wait.until(lambda d: 'RGBA (float) before 4 3 2 1' in d.find_element(By.ID, 'pointer').text)
        d.find_element(By.ID, 'pick').click()
        ActionChains(d).move_to_element(before).click().perform()
        self.settled('--pivot 4.0,3.0,2.0')
        self.assertEqual(d.find_element(By.CSS_SELECTOR, '#param-pivot input[type=text]').get_attribute('value'),
                         '4.0,3.0,2.0')


if __name__ == '__main__':
    unittest.main(argv=sys.argv[:1], verbosity=2)
