#!/usr/bin/python3
"""drelmo preview in a real browser: Debian's chromium, headless, driven through
chromium-driver by Selenium.

Starts `drelmo preview` on the demo chart, checks that the page has a control for
every parameter the plug-in declares (from `drelmo info --json`) with its declared
range and default, chooses the 8-bit world, moves the Contrast slider, picks the
Pivot by clicking a pixel, waits for the new frame and compares its pixels byte for
byte with what the command line shown writes when run, and saves a screenshot.

Usage: preview_browser_test.py DRELMO MODULE SCREENSHOT.png
"""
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
    driver = webdriver.Chrome(service=Service('/usr/bin/chromedriver'), options=options)
    return driver, profile


class PreviewInBrowser(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix='drelmo-preview-')
        # As the README runs it: `make demo`, then the chart by its relative name.
        self.run_drelmo('demo', '-q', '-o', 'drelmo-demo')
        self.image = 'drelmo-demo/before.png'
        self.server = subprocess.Popen([DRELMO, '--plugin', MODULE, 'preview', self.image, '-q'],
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                       cwd=self.dir)
        self.url = self.server.stdout.readline().strip()
        if not self.url.startswith('http://127.0.0.1:'):
            self.fail('drelmo preview printed %r: %s' % (self.url, self.server.stderr.read()))
        self.driver, self.profile = chromium()
        self.wait = WebDriverWait(self.driver, 30)

    def tearDown(self):
        self.driver.quit()
        self.server.send_signal(2)
        self.assertEqual(self.server.wait(timeout=10), 0)
        self.server.stdout.close()
        self.server.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)
        shutil.rmtree(self.profile, ignore_errors=True)

    def run_drelmo(self, *args):
        return subprocess.run([DRELMO, '--plugin', MODULE] + list(args), check=True, capture_output=True,
                              text=True, cwd=getattr(self, 'dir', None)).stdout

    def settled(self, command_part):
        """Waits until no frame is being asked for and the command shown has command_part."""
        self.wait.until(lambda d: d.execute_script(
            "return document.body.dataset.busy === 'false' && "
            "document.getElementById('command').textContent.includes(arguments[0])", command_part))

    def test_controls_follow_declarations_and_frames_match_drelmo_render(self):
        d = self.driver
        d.get(self.url)
        self.settled('drelmo render')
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

        shown = d.find_element(By.ID, 'command').text
        self.assertEqual(shown, 'drelmo render drelmo-demo/before.png -o drelmo-demo/before-drelmo.png '
                         '--depth 8 --contrast %s --pivot %s' % (contrast, pivot))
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
        subprocess.run([DRELMO, '--plugin', MODULE] + argv[1:], check=True, cwd=self.dir)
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

        # The split view, its divider dragged left of the middle.
        d.find_element(By.CSS_SELECTOR, '[data-view=split]').click()
        divider = d.find_element(By.ID, 'divider')
        ActionChains(d).drag_and_drop_by_offset(divider, -before.size['width'] // 5, 0).perform()
        split = d.execute_script("return document.getElementById('stage').style.getPropertyValue('--split')")
        self.assertAlmostEqual(float(split.rstrip('%')), 30, delta=2)
        d.save_screenshot(SCREENSHOT)


if __name__ == '__main__':
    unittest.main(argv=sys.argv[:1], verbosity=2)
