#!/usr/bin/env python3
"""Reads the resources of the built quillfen-desktop.exe back with wrestool
(Debian's icoutils) and checks them: the icon group lists six 32-bit images of
256, 128, 64, 32, 24 and 16 pixels, each image is the committed PNG of its
size, the manifest is the committed one and declares what the program needs,
and the version record carries the product's texts, version 1.0.0.0 and the
build's version label.

    resources_test.py EXE ICONS_DIR MANIFEST VERSION_LABEL
"""
import shutil
import struct
import subprocess
import sys
import unittest

EXE, ICONS, MANIFEST, LABEL = sys.argv[1:5]
SIZES = [256, 128, 64, 32, 24, 16]
RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24


def resource(rtype, name):
    out = subprocess.run(
        ["wrestool", "-x", "--raw", f"--type={rtype}", f"--name={name}", EXE],
        check=True, capture_output=True,
    ).stdout
    if not out:
        raise AssertionError(f"no resource of type {rtype} named {name}")
    return out


def listing():
    return subprocess.run(["wrestool", "-l", EXE], check=True, capture_output=True, text=True).stdout


def version_strings(data):
    """The StringFileInfo values and the fixed file version of a VS_VERSIONINFO block."""
    fixed = data.find(struct.pack("<I", 0xFEEF04BD))
    if fixed < 0:
        raise AssertionError("no VS_FIXEDFILEINFO")
    _, _, file_ms, file_ls, prod_ms, prod_ls = struct.unpack_from("<6I", data, fixed)
    values = {}

    def walk(pos, end):
        while pos + 6 <= end:
            length, value_length, is_text = struct.unpack_from("<HHH", data, pos)
            if length == 0:
                break
            key_end = pos + 6
            while data[key_end:key_end + 2] != b"\0\0":
                key_end += 2
            key = data[pos + 6:key_end].decode("utf-16-le")
            body = (key_end + 2 + 3) & ~3
            if is_text == 1 and value_length:
                raw = data[body:body + 2 * value_length].decode("utf-16-le").rstrip("\0")
                values[key] = raw
            else:
                child = body + (value_length if is_text == 0 else 0)
                walk((child + 3) & ~3, pos + length)
            pos = (pos + length + 3) & ~3

    walk(0, len(data))
    return values, (file_ms, file_ls, prod_ms, prod_ls)


class Resources(unittest.TestCase):
    def test_one_icon_group_of_six_png_images_of_the_right_sizes(self):
        self.assertEqual(listing().count("--type=14 "), 1, "exactly one icon group")
        group = resource(RT_GROUP_ICON, 1)
        reserved, kind, count = struct.unpack_from("<HHH", group, 0)
        self.assertEqual((reserved, kind, count), (0, 1, 6))
        self.assertEqual(len(group), 6 + 14 * count)
        for i, size in enumerate(SIZES):
            w, h, colours, _, planes, bits, nbytes, rid = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
            with self.subTest(size=size):
                self.assertEqual((w or 256, h or 256), (size, size))
                self.assertEqual((colours, planes, bits), (0, 1, 32))
                image = resource(RT_ICON, rid)
                self.assertEqual(len(image), nbytes)
                with open(f"{ICONS}/program-{size}.png", "rb") as f:
                    self.assertEqual(image, f.read(), "the committed PNG, unchanged")
                width, height = struct.unpack(">II", image[16:24])
                self.assertEqual((width, height), (size, size))

    def test_the_manifest_asks_for_dpi_awareness_common_controls_and_no_elevation(self):
        data = resource(RT_MANIFEST, 1)
        with open(MANIFEST, "rb") as f:
            self.assertEqual(data, f.read())
        text = data.decode("utf-8")
        self.assertIn("<dpiAwareness xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">"
                      "PerMonitorV2, System</dpiAwareness>", text)
        self.assertIn('name="Microsoft.Windows.Common-Controls"', text)
        self.assertIn('version="6.0.0.0"', text)
        self.assertIn('<requestedExecutionLevel level="asInvoker" uiAccess="false"/>', text)

    def test_the_version_record(self):
        values, numbers = version_strings(resource(RT_VERSION, 1))
        self.assertEqual(numbers, (0x00010000, 0, 0x00010000, 0))
        self.assertEqual(values.get("FileDescription"), "Quillfen Desktop")
        self.assertEqual(values.get("ProductName"), "Quillfen Desktop")
        self.assertEqual(values.get("ProductVersion"), "1.0.0")
        self.assertEqual(values.get("FileVersion"), "1.0.0.0")
        self.assertEqual(values.get("Comments"), "Forward webhooks from Quillfen straight to your localhost.")
        self.assertEqual(values.get("OriginalFilename"), "quillfen-desktop.exe")
        self.assertEqual(values.get("PrivateBuild"), LABEL)


if __name__ == "__main__":
    if not shutil.which("wrestool"):
        print("SKIPPED: wrestool not found; install the Debian package icoutils")
        sys.exit(77)
    unittest.main(argv=[sys.argv[0]], verbosity=2)
