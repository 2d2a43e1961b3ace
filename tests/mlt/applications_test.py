#!/usr/bin/python3
"""Drelmo in Debian's Kdenlive and Shotcut, run for real under Xvfb.

The build is installed with `cmake --install` into a temporary prefix, which each
application is given as a user would give it (XDG_DATA_DIRS and MLT_REPOSITORY;
Shotcut reads filter descriptions only beside its own program, so it runs from a
copy of its program in a folder that adds the prefix's description to its own).
Kdenlive is driven through its own scripting, the D-Bus interface of its main
window: it saves a project, takes the clip into its bin and timeline and adds Drelmo
to the clip, each step checked in the project it saves; its effect's controls, on
neither D-Bus nor the accessibility bus, are clicked and typed into with xdotool at
their places. Shotcut opens the clip and adds Drelmo through its Filters panel,
driven through the accessibility tree (AT-SPI), with xdotool's clicks where a control
has no accessible action. Screenshots of each are kept in the output folder. The checks:
  - the saved projects hold the filter drelmo with every parameter at the effect's
    default, in its own units, and Shotcut's controls read those defaults through the
    accessibility tree;
  - melt renders each saved project byte for byte as the clip itself (RGBA);
  - with Contrast 40 and Pivot #6b6b6b set through each application's controls,
    melt's render of its saved project equals `drelmo render --host premiere --depth 8
    --contrast 40 --pivot 107,107,107` on the same frames.
Every process started here is ended by its own id, whatever happens.

Usage: applications_test.py BUILD_DIR DRELMO_TOOL OUTPUT_DIR
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import xml.etree.ElementTree as ET

BUILD, TOOL, OUTPUT = (os.path.abspath(a) for a in sys.argv[1:4])
SCREEN = (1600, 1000)
# Kdenlive's default profile (HD 1080p at 25 fps), so that it asks nothing of the clip.
WIDTH, HEIGHT, FRAMES = 1920, 1080, 10

# The effect's defaults in its own units, as the saved projects must hold them.
DEFAULTS = {
    'quality': 3, 'offset': 0, 'gamma': 1, 'gain': 1, 'contrast': 0, 'pivot': '#808080',
    'contrast_width': 1, 'shadows_rolloff': 0, 'highlights_rolloff': 0, 'blend_with_original': 0,
    'clamp_white_on_output': 0, 'clamp_black_on_output': 0,
}
# Shotcut's labels for the sliders, and the decimals its spin boxes count in.
SHOTCUT_SLIDERS = {
    'Offset': ('offset', 4), 'Gamma': ('gamma', 2), 'Gain': ('gain', 2), 'Contrast': ('contrast', 2),
    'Contrast width': ('contrast_width', 3), 'Shadows Rolloff': ('shadows_rolloff', 2),
    'Highlights Rolloff': ('highlights_rolloff', 2), 'Blend with original': ('blend_with_original', 1),
}


def run(command, **kwargs):
    result = subprocess.run(command, capture_output=True, text=True, timeout=240, **kwargs)
    if result.returncode != 0:
        raise AssertionError('%s failed (%d):\n%s%s' % (' '.join(command), result.returncode,
                                                         result.stdout, result.stderr))
    return result.stdout


def wait_for(what, probe, timeout=90, interval=0.5):
    """probe() until it gives something other than None or False; its last error is
    reported when the time is up."""
    deadline, error = time.monotonic() + timeout, None
    while time.monotonic() < deadline:
        try:
            found = probe()
            if found is not None and found is not False:
                return found
        except Exception as e:  # the tree changes while it is read
            error = e
        time.sleep(interval)
    raise AssertionError('timed out waiting for %s%s' % (what, ' (%s)' % error if error else ''))


class NeverJoined(Exception):
    """An application that never joined the accessibility bus. One that starts while
    the bus itself is starting may never join it; its test is run again on a new
    display and bus (see the end of this file)."""


class Desktop:
    """Xvfb, a session bus with the accessibility bus on it, and the processes run on
    them; close() ends each of them by its own id."""

    def __init__(self, folder):
        self.processes = []
        # Not reset when its last client leaves, which would clear the root window's
        # properties (see below).
        xvfb = self.start(['Xvfb', '-displayfd', '1', '-screen', '0', '%dx%dx24' % SCREEN, '-nolisten', 'tcp',
                           '-noreset'],
                          stdout=subprocess.PIPE)
        self.display = ':' + xvfb.stdout.readline().decode().strip()
        self.env = dict(os.environ, DISPLAY=self.display, XDG_RUNTIME_DIR=os.path.join(folder, 'run'),
                        LANG='C.UTF-8', LC_ALL='C.UTF-8', QT_ACCESSIBILITY='1',
                        QT_LINUX_ACCESSIBILITY_ALWAYS_ON='1', NO_AT_BRIDGE='0')
        self.env.pop('DRELMO_PLUGIN', None)
        os.makedirs(self.env['XDG_RUNTIME_DIR'], mode=0o700, exist_ok=True)
        # The bus activates the accessibility bus with its own environment, which must
        # name the display the applications are on.
        bus = self.start(['dbus-daemon', '--session', '--nofork', '--print-address=1', '--print-pid=1'],
                         stdout=subprocess.PIPE, env=self.env)
        self.env['DBUS_SESSION_BUS_ADDRESS'] = bus.stdout.readline().decode().strip()
        os.environ['DBUS_SESSION_BUS_ADDRESS'] = self.env['DBUS_SESSION_BUS_ADDRESS']
        # The accessibility bus, started now and named on the display's root window,
        # where Qt looks first: through the session bus alone, an application
        # starting at the same time as the bus may never find it.
        address = run(['gdbus', 'call', '--session', '--dest', 'org.a11y.Bus', '--object-path', '/org/a11y/bus',
                       '--method', 'org.a11y.Bus.GetAddress'], env=self.env).strip()
        address = re.fullmatch(r"\('(.*)',\)", address).group(1)
        run(['xprop', '-root', '-f', 'AT_SPI_BUS', '8s', '-set', 'AT_SPI_BUS', address], env=self.env)
        os.environ['DISPLAY'] = self.display
        import pyatspi  # connects to the bus named in the environment when imported
        self.atspi = pyatspi

    def start(self, command, log=None, **kwargs):
        kwargs.setdefault('stdout', log or subprocess.DEVNULL)
        process = subprocess.Popen(command, stderr=log or subprocess.DEVNULL, start_new_session=True, **kwargs)
        self.processes.append(process)
        return process

    def stop(self, process):
        if process.poll() is None:
            try:
                os.killpg(process.pid, signal.SIGTERM)
                process.wait(10)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                try:
                    os.killpg(process.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                process.wait(10)

    def close(self):
        for process in reversed(self.processes):
            self.stop(process)

    def screenshot(self, path):
        run(['ffmpeg', '-v', 'error', '-y', '-f', 'x11grab', '-video_size', '%dx%d' % SCREEN, '-i', self.display,
             '-frames:v', '1', path], env=self.env)

    # The accessibility tree.
    def launch(self, command, name, log, env):
        """Starts the application and waits for it on the accessibility bus."""
        process = self.start(command, log=log, env=env)
        try:
            return process, self.application(name, timeout=150)
        except AssertionError:
            self.stop(process)
            raise NeverJoined(name)

    def application(self, name, timeout=120):
        def probe():
            for app in self.atspi.Registry.getDesktop(0):
                if app is not None and app.name == name:
                    return app
        return wait_for('%s on the accessibility bus' % name, probe, timeout)

    @staticmethod
    def walk(root):
        stack = [root]
        while stack:
            node = stack.pop()
            yield node
            try:
                count = node.childCount
            except Exception:
                continue
            for i in range(count - 1, -1, -1):
                try:
                    child = node.getChildAtIndex(i)
                except Exception:
                    continue
                if child is not None:
                    stack.append(child)

    def find(self, root, role, name=None, where=None):
        for node in self.walk(root):
            try:
                if node.getRoleName() == role and (name is None or node.name == name) and (where is None or where(node)):
                    return node
            except Exception:
                pass
        return None

    def find_all(self, root, role):
        found = []
        for node in self.walk(root):
            try:
                if node.getRoleName() == role:
                    found.append(node)
            except Exception:
                pass
        return found

    def extents(self, node):
        return node.queryComponent().getExtents(self.atspi.DESKTOP_COORDS)

    def placed(self, root, role):
        """The nodes of that role that have a place on the screen, with their extents
        (some of Qt's have none)."""
        found = []
        for node in self.find_all(root, role):
            try:
                found.append((node, self.extents(node)))
            except NotImplementedError:
                pass
        return found

    @staticmethod
    def menu_path(node):
        names = []
        while True:
            node = node.parent
            if node is None or node.getRoleName() == 'application':
                return names[::-1]
            if node.getRoleName() == 'menu item':
                names.append(node.name)

    def act(self, node, wait=True):
        """The node's first action. An action that opens a modal dialog answers only
        when the dialog closes, so such actions are not waited for."""
        if wait:
            node.queryAction().doAction(0)
        else:
            threading.Thread(target=lambda: self.quietly(node.queryAction().doAction, 0), daemon=True).start()

    @staticmethod
    def quietly(function, *args):
        try:
            function(*args)
        except Exception:
            pass

    def menu(self, app, *path, wait=True):
        def probe():
            item = self.find(app, 'menu item', path[-1], lambda n: self.menu_path(n) == list(path[:-1]))
            if item is not None:
                self.act(item, wait)
                return True
        wait_for('menu item %s' % ' > '.join(path), probe, 60)

    def click(self, node):
        e = self.extents(node)
        run(['xdotool', 'mousemove', str(e.x + e.width // 2), str(e.y + e.height // 2), 'click', '1'], env=self.env)

    def dialog(self, app, name):
        return wait_for('dialog %r' % name, lambda: self.find(app, 'dialog', name), 60)

    def save_in_dialog(self, app, title, path):
        dialog = self.dialog(app, title)
        field = wait_for('a file name field', lambda: self.find(
            dialog, 'text', where=lambda n: n.name.startswith('File name')), 30)
        field.queryEditableText().setTextContents(path)
        self.act(self.find(dialog, 'push button', 'Save'))
        wait_for(path, lambda: os.path.exists(path) and os.path.getsize(path) > 0, 60)


def filters_of(project, service='drelmo'):
    """The properties of every filter of that service in a saved MLT project (its
    path, or its parsed root)."""
    root = project if isinstance(project, ET.Element) else ET.parse(project).getroot()
    found = []
    for element in root.iter('filter'):
        properties = {p.get('name'): (p.text or '') for p in element.findall('property')}
        if properties.get('mlt_service') == service:
            found.append(properties)
    return found


def static_value(text):
    """A property's value: a plain number, or the one keyframe ("0=40") an application
    writes for a value it may animate."""
    keyframes = text.split(';')
    assert len(keyframes) == 1, 'animated where a single value was expected: ' + text
    value = keyframes[0].split('=')[-1]
    return value if value.startswith('#') else float(value)


def timeline_entries(root):
    """The entries of a saved Kdenlive project's tracks (the bin is a playlist too)."""
    return [e for playlist in root.iter('playlist') if playlist.get('id') != 'main_bin' for e in playlist.iter('entry')]


# Where Kdenlive 22.12 puts the effect's controls, its window filling the screen
# (they are on neither D-Bus nor the accessibility bus): the Contrast field's number,
# the Pivot's colour button, and the colour dialog's HTML field from its corner.
KDENLIVE_CONTRAST = (1560, 808)
KDENLIVE_PIVOT = (1478, 579)
KDENLIVE_HTML = (430, 354)


class Kdenlive:
    """Kdenlive's main window through its D-Bus interface, with gdbus."""

    def __init__(self, desktop, pid):
        self.desktop = desktop
        self.service = 'org.kde.kdenlive-%d' % pid
        wait_for('Kdenlive on the session bus', lambda: self.call('org.kde.KMainWindow.actions', check=False), 300, 1)

    def call(self, method, *args, check=True):
        command = ['gdbus', 'call', '--session', '--dest', self.service, '--object-path', '/kdenlive/MainWindow_1',
                   '--method', method] + ["'%s'" % a.replace("'", "\\'") for a in args]
        result = subprocess.run(command, capture_output=True, text=True, timeout=120, env=self.desktop.env)
        if result.returncode != 0:
            if check:
                raise AssertionError('%s failed: %s' % (method, result.stderr))
            return None
        return result.stdout

    def action(self, name, wait=True):
        """Triggers one of the window's actions, as its menu item or shortcut would. An
        action that opens a modal dialog answers only when the dialog closes."""
        if wait:
            self.call('org.kde.KMainWindow.activateAction', name)
        else:
            threading.Thread(target=self.call, args=('org.kde.KMainWindow.activateAction', name),
                             kwargs={'check': False}, daemon=True).start()

    def save_as(self, path):
        self.action('file_save_as', wait=False)
        # Qt's file dialog has its name field focused: the name typed and Return.
        env = self.desktop.env
        run(['xdotool', 'windowfocus', '--sync', self.window('^Save As')], env=env)
        run(['xdotool', 'type', '--delay', '20', path], env=env)
        run(['xdotool', 'key', 'Return'], env=env)
        wait_for(path, lambda: os.path.exists(path) and os.path.getsize(path) > 0, 60)

    def window(self, name, timeout=60):
        env = self.desktop.env
        return wait_for('the window ' + name, lambda: (subprocess.run(
            ['xdotool', 'search', '--name', name], capture_output=True, text=True, env=env).stdout.split() or [None])[0],
            timeout)

    def fill_screen(self):
        window = re.search(r'(\d+),\)', self.call('org.kde.KMainWindow.winId')).group(1)
        run(['xdotool', 'windowsize', window, str(SCREEN[0]), str(SCREEN[1])], env=self.desktop.env)

    def click(self, x, y):
        run(['xdotool', 'mousemove', str(x), str(y), 'click', '1'], env=self.desktop.env)

    def type_into(self, place, text):
        """Clicks a value's field, replaces what it holds and enters the new value."""
        self.click(*place)
        time.sleep(0.5)
        for command in (['key', 'ctrl+a'], ['type', text], ['key', 'Return']):
            run(['xdotool'] + command, env=self.desktop.env)

    def choose_colour(self, button, html):
        self.click(*button)
        dialog = self.window('^Select Color')
        geometry = run(['xdotool', 'getwindowgeometry', '--shell', dialog], env=self.desktop.env)
        at = dict(line.split('=') for line in geometry.split())
        self.type_into((int(at['X']) + KDENLIVE_HTML[0], int(at['Y']) + KDENLIVE_HTML[1]), html)

    def saved_until(self, path, what, holds, timeout=120):
        """Saves the project until what it holds passes the check."""
        def probe():
            self.action('file_save')
            return holds(ET.parse(path).getroot())
        wait_for(what + ' in the saved project', probe, timeout, 1)


class Applications(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix='drelmo-mlt-apps-')
        os.makedirs(OUTPUT, exist_ok=True)
        cls.prefix = os.path.join(cls.folder, 'prefix')
        run(['cmake', '--install', BUILD, '--prefix', cls.prefix])
        clip = os.path.join(cls.folder, 'clip')
        os.makedirs(clip)
        run(['ffmpeg', '-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=%dx%d:rate=25' % (WIDTH, HEIGHT),
             '-frames:v', str(FRAMES), '-pix_fmt', 'rgba', os.path.join(clip, 'in_%d.png')])
        cls.clip = os.path.join(clip, 'clip.mkv')
        run(['ffmpeg', '-v', 'error', '-y', '-framerate', '25', '-i', os.path.join(clip, 'in_%d.png'),
             '-c:v', 'ffv1', '-pix_fmt', 'bgra', cls.clip])
        cls.frames = os.path.join(clip, 'in_%d.png')
        cls.desktop = Desktop(cls.folder)

    @classmethod
    def tearDownClass(cls):
        cls.desktop.close()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def app_env(self, home):
        os.makedirs(os.path.join(home, 'tmp'), exist_ok=True)
        # A temporary folder of its own: Kdenlive leaves a lock there while it starts,
        # and one left by a run ended meanwhile makes the next ask whether to reset.
        return dict(self.desktop.env, HOME=home, TMPDIR=os.path.join(home, 'tmp'), XDG_CONFIG_HOME=os.path.join(home, '.config'),
                    XDG_DATA_HOME=os.path.join(home, '.local/share'), XDG_CACHE_HOME=os.path.join(home, '.cache'),
                    XDG_DATA_DIRS=os.path.join(self.prefix, 'share') + ':/usr/share',
                    MLT_REPOSITORY=os.path.join(self.prefix, 'lib/mlt-7'))

    def melt(self, project, out, frames):
        """melt's render of the first frames of a saved project, as raw RGBA."""
        env = dict(os.environ, MLT_REPOSITORY=os.path.join(self.prefix, 'lib/mlt-7'))
        env.pop('DRELMO_PLUGIN', None)
        command = ['melt', project, 'in=0', 'out=%d' % (frames - 1), '-consumer', 'avformat:' + out,
                   'f=rawvideo', 'vcodec=rawvideo', 'pix_fmt=rgba', 'mlt_image_format=rgba', 'real_time=-1']
        # melt itself now and then ends at once with status 0 before its consumer
        # takes a frame, having written nothing; such a run is made again, twice at most.
        for _ in range(3):
            if os.path.exists(out):
                os.remove(out)
            result = subprocess.run(command, capture_output=True, text=True, timeout=240, env=env)
            rendered = b''
            if os.path.exists(out):
                with open(out, 'rb') as f:
                    rendered = f.read()
            if result.returncode != 0 or rendered:
                break
        # What melt said stays beside the project, and comes with a failure.
        with open(out + '.melt.txt', 'w') as f:
            f.write(result.stdout + result.stderr)
        if result.returncode != 0 or not rendered:
            raise AssertionError('%s gave %d bytes (exit status %d):\n%s%s\nthe project:\n%s' % (
                ' '.join(command), len(rendered), result.returncode, result.stdout[-4000:], result.stderr[-4000:],
                open(project).read()[-6000:]))
        return rendered

    def frames_rgba(self, pattern, frames):
        out = os.path.join(self.folder, 'frames.rgba')
        run(['ffmpeg', '-v', 'error', '-y', '-i', pattern, '-frames:v', str(frames), '-f', 'rawvideo',
             '-pix_fmt', 'rgba', out])
        with open(out, 'rb') as f:
            return f.read()

    def tool_rgba(self, options, frames):
        folder = tempfile.mkdtemp(dir=self.folder)
        run([TOOL, 'render', self.frames, '-o', os.path.join(folder, 'ref_%d.png'), '--host', 'premiere',
             '--depth', '8', '-q'] + options)
        return self.frames_rgba(os.path.join(folder, 'ref_%d.png'), frames)

    def assert_same(self, result, reference, what):
        self.assertTrue(reference, what + ': no reference')
        self.assertEqual(len(result), len(reference), what)
        first = next((i for i, (a, b) in enumerate(zip(result, reference)) if a != b), None)
        self.assertIsNone(first, '%s differs first at byte %s' % (what, first))

    def assert_defaults(self, project):
        filters = filters_of(project)
        self.assertTrue(filters, 'no drelmo filter in ' + project)
        for properties in filters:
            for name, default in DEFAULTS.items():
                self.assertIn(name, properties)
                self.assertEqual(static_value(properties[name]), default, name)

    def test_kdenlive(self):
        """Kdenlive through its main window's D-Bus interface, and its effect's
        controls through xdotool; each step is checked in the project it saves."""
        d = self.desktop
        log = open(os.path.join(OUTPUT, 'kdenlive.log'), 'w')
        env = self.app_env(os.path.join(self.folder, 'kdenlive'))
        for name in ('QT_ACCESSIBILITY', 'QT_LINUX_ACCESSIBILITY_ALWAYS_ON'):
            env.pop(name, None)
        process = d.start(['kdenlive'], log=log, env=env)
        project = os.path.join(self.folder, 'kdenlive-project.kdenlive')
        defaults = os.path.join(self.folder, 'kdenlive-defaults.kdenlive')
        try:
            kdenlive = Kdenlive(d, process.pid)
            # Saved once through its dialog, the project then saves to that file
            # with no question.
            kdenlive.save_as(project)
            kdenlive.call('org.kde.kdenlive.MainWindow.addProjectClip', self.clip)
            # Saving while a clip loads blocks Kdenlive for good: its log tells when the
            # clip's producer is set.
            wait_for('the clip loaded, in the log', lambda: b'ProjectClip::setproducer' in open(log.name, 'rb').read(), 300, 1)
            kdenlive.saved_until(project, 'the clip in the bin', lambda root: any(
                p.get('name') == 'resource' and os.path.join(root.get('root', ''), p.text or '') == self.clip
                for p in root.iter('property')))
            # Put in the timeline, the clip is the one selected in the bin: the effect
            # goes on it, and so on every use of it in the timeline.
            kdenlive.call('org.kde.kdenlive.MainWindow.addTimelineClip', self.clip)
            kdenlive.saved_until(project, 'the clip in the timeline', lambda root: timeline_entries(root))
            kdenlive.call('org.kde.kdenlive.MainWindow.addEffect', 'drelmo')
            kdenlive.saved_until(project, 'Drelmo on the clip', lambda root: filters_of(root))
            kdenlive.action('raise_effect_stack')
            kdenlive.action('zoom_fit')
            # The window as big as the screen shows every control of the effect.
            kdenlive.fill_screen()
            time.sleep(2)
            d.screenshot(os.path.join(OUTPUT, 'kdenlive-drelmo.png'))
            shutil.copy(project, defaults)

            # Contrast 40 typed into its field, and the Pivot chosen in the colour
            # dialog its button opens; then saved anew.
            kdenlive.type_into(KDENLIVE_CONTRAST, '40')
            kdenlive.choose_colour(KDENLIVE_PIVOT, '#6b6b6b')
            kdenlive.saved_until(project, 'Contrast 40 and the Pivot', lambda root: all(
                static_value(properties['contrast']) == 40 and properties['pivot'].lower() == '0x6b6b6bff'
                for properties in filters_of(root)))
            time.sleep(1)
            d.screenshot(os.path.join(OUTPUT, 'kdenlive-drelmo-contrast-40.png'))
        finally:
            d.stop(process)
            log.close()
        shutil.copy(defaults, OUTPUT)
        shutil.copy(project, os.path.join(OUTPUT, 'kdenlive-contrast.kdenlive'))
        self.assert_defaults(defaults)
        # The timeline's clip, as long as Kdenlive made it (the bin's playlist holds the whole clip).
        entry = timeline_entries(ET.parse(defaults).getroot())[0]
        frames = self.kdenlive_frames(entry.get('out')) - self.kdenlive_frames(entry.get('in')) + 1
        self.assertGreater(frames, 1)
        self.assert_same(self.melt(defaults, os.path.join(self.folder, 'kdenlive.rgba'), frames),
                         self.frames_rgba(self.frames, frames), 'Kdenlive project at the defaults')
        self.assert_same(self.melt(project, os.path.join(self.folder, 'kdenlive-40.rgba'), frames),
                         self.tool_rgba(['--contrast', '40', '--pivot', '107,107,107'], frames),
                         'Kdenlive project at Contrast 40, Pivot #6b6b6b')

    @staticmethod
    def kdenlive_frames(clock):
        hours, minutes, seconds = clock.split(':')
        return round((int(hours) * 3600 + int(minutes) * 60 + float(seconds)) * 25)

    def shotcut_root(self):
        """A copy of Shotcut's program whose data folder is Shotcut's own with the
        prefix's filter description added."""
        root = os.path.join(self.folder, 'shotcut-root')
        os.makedirs(os.path.join(root, 'bin'))
        shutil.copy('/usr/bin/shotcut', os.path.join(root, 'bin'))
        share = os.path.join(root, 'share/shotcut')
        filters = os.path.join(share, 'qml/filters')
        os.makedirs(filters)
        for name in os.listdir('/usr/share/shotcut'):
            if name != 'qml':
                os.symlink(os.path.join('/usr/share/shotcut', name), os.path.join(share, name))
        for name in os.listdir('/usr/share/shotcut/qml'):
            if name != 'filters':
                os.symlink(os.path.join('/usr/share/shotcut/qml', name), os.path.join(share, 'qml', name))
        for folder in ('/usr/share/shotcut/qml/filters', os.path.join(self.prefix, 'share/shotcut/qml/filters')):
            for name in os.listdir(folder):
                os.symlink(os.path.join(folder, name), os.path.join(filters, name))
        return os.path.join(root, 'bin/shotcut')

    def shotcut_rows(self, app):
        """Shotcut's Drelmo controls: each slider's label with its spin box, and the
        Pivot's button."""
        d = self.desktop
        labels, spins, buttons = [], [], []
        for node in d.walk(app):
            try:
                role = node.getRoleName()
                if role in ('label', 'spin button', 'push button'):
                    entry = (node, d.extents(node))
                    {'label': labels, 'spin button': spins, 'push button': buttons}[role].append(entry)
            except Exception:
                pass

        def beside(label, candidates):
            e = label[1]
            row = [c for c in candidates if abs((c[1].y + c[1].height / 2) - (e.y + e.height / 2)) < 5 and c[1].x > e.x]
            return min(row, key=lambda c: c[1].x)[0] if row else None

        rows = {}
        for label in labels:
            if label[0].name in SHOTCUT_SLIDERS:
                rows[label[0].name] = beside(label, spins)
            if label[0].name == 'Pivot':
                rows['Pivot'] = beside(label, buttons)
        return rows if len(rows) == len(SHOTCUT_SLIDERS) + 1 and all(rows.values()) else None

    def test_shotcut(self):
        d = self.desktop
        log = open(os.path.join(OUTPUT, 'shotcut.log'), 'w')
        project = os.path.join(self.folder, 'shotcut-project.mlt')
        changed = os.path.join(self.folder, 'shotcut-contrast.mlt')
        app_process, app = d.launch([self.shotcut_root(), self.clip], 'Shotcut', log,
                                    self.app_env(os.path.join(self.folder, 'shotcut')))
        try:
            d.click(wait_for('the Filters tab', lambda: d.find(app, 'page tab', 'Filters')))
            # The panel's "add" button is the first of the row of unnamed buttons just
            # above the panel's tabs.
            def add_button():
                tabs = [e for n, e in d.placed(app, 'page tab') if n.name == 'Filters']
                row = [(e.x, n) for n, e in d.placed(app, 'push button')
                       if n.name == '' and e.width == 24 and e.height == 24 and e.x < 40
                       and any(t.y - 40 < e.y < t.y for t in tabs)]
                return min(row, key=lambda c: c[0])[1] if row else None
            d.screenshot(os.path.join(OUTPUT, 'shotcut-started.png'))
            d.click(wait_for('the button that adds a filter', add_button))
            time.sleep(1)
            run(['xdotool', 'type', '--delay', '50', 'drelmo'], env=d.env)
            listed = wait_for('Drelmo in the filter list', lambda: d.find(
                app, 'label', 'Drelmo', lambda n: d.extents(n).y > 0 and d.extents(n).width > 100))
            d.click(listed)
            rows = wait_for("Drelmo's controls", lambda: self.shotcut_rows(app))
            for label, (name, decimals) in SHOTCUT_SLIDERS.items():
                shown = rows[label].queryValue().currentValue / 10 ** decimals
                self.assertEqual(shown, DEFAULTS[name], label)
            quality = d.find(app, 'combo box', 'Good (128 points)')
            self.assertIsNotNone(quality, 'the Quality menu at Good')
            for name in ('Clamp white on output', 'Clamp black on output'):
                box = d.find(app, 'check box', name)
                self.assertIsNotNone(box, name)
                self.assertFalse(box.getState().contains(d.atspi.STATE_CHECKED), name)
            time.sleep(1)
            d.screenshot(os.path.join(OUTPUT, 'shotcut-drelmo.png'))
            d.menu(app, 'File', 'Save As...', wait=False)
            d.save_in_dialog(app, 'Save XML', project)

            # Contrast 40 and Pivot #6b6b6b through the controls, then saved anew.
            rows['Contrast'].queryValue().currentValue = 40.0 * 10 ** SHOTCUT_SLIDERS['Contrast'][1]
            d.act(rows['Pivot'], wait=False)
            colours = d.dialog(app, 'Please choose a color')
            for channel in ('Red:', 'Green:', 'Blue:'):
                d.find(colours, 'spin button', channel).queryValue().currentValue = 107.0
            d.act(d.find(colours, 'push button', 'OK'))
            time.sleep(1)
            d.screenshot(os.path.join(OUTPUT, 'shotcut-drelmo-contrast-40.png'))
            d.menu(app, 'File', 'Save As...', wait=False)
            d.save_in_dialog(app, 'Save XML', changed)
        finally:
            d.stop(app_process)
            log.close()
        shutil.copy(project, OUTPUT)
        shutil.copy(changed, OUTPUT)
        self.assert_defaults(project)
        self.assert_same(self.melt(project, os.path.join(self.folder, 'shotcut.rgba'), FRAMES),
                         self.frames_rgba(self.frames, FRAMES), 'Shotcut project at the defaults')
        (properties,) = filters_of(changed)
        self.assertEqual(static_value(properties['contrast']), 40)
        self.assertEqual(properties['pivot'].lower(), '#6b6b6b')
        self.assert_same(self.melt(changed, os.path.join(self.folder, 'shotcut-40.rgba'), FRAMES),
                         self.tool_rgba(['--contrast', '40', '--pivot', '107,107,107'], FRAMES),
                         'Shotcut project at Contrast 40, Pivot #6b6b6b')


NEVER_JOINED = 3  # the exit status of a run whose application never joined the bus


def main():
    # A test runner's time limit ends the run with SIGTERM: end it as an error, so that
    # every process started here is ended too.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit('terminated'))
    if len(sys.argv) > 4:
        # One test in this process, on a display and bus of its own.
        suite = unittest.TestSuite([Applications(sys.argv[4])])
        result = unittest.TextTestRunner(verbosity=2).run(suite)
        joined = not any(isinstance(e, str) and 'NeverJoined' in e for _, e in result.errors)
        sys.exit(0 if result.wasSuccessful() else 1 if joined else NEVER_JOINED)
    failed = []
    for test in ('test_kdenlive', 'test_shotcut'):
        for attempt in range(3):
            status = subprocess.call([sys.executable, __file__] + sys.argv[1:4] + [test])
            if status != NEVER_JOINED:
                break
            print('%s: the application never joined the accessibility bus; again (%d)' % (test, attempt + 2),
                  flush=True)
        if status != 0:
            failed.append(test)
    sys.exit('failed: ' + ', '.join(failed) if failed else 0)


if __name__ == '__main__':
    main()
