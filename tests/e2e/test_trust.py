"""End-to-end runs of the updater in signed mode: a maker's key is trusted in
the platform root, and every release must be signed by it, fresh, and not
older than what this user accepted before."""

import datetime
import hashlib
import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import e2e_support as e2e  # noqa: E402
from test_updater import PRODUCT_FILES, SKU, UpdaterTestCase  # noqa: E402

VERSION = "2.0.0"
USERS_FILE = b"the user's own notes, not an installer\n"
# The bounds the updater holds answers and signatures to.
MAX_ANSWER = 4 << 20
MAX_SIGNATURE = 2048


def make_key_pair(directory, name):
    public = os.path.join(directory, name + ".pub")
    secret = os.path.join(directory, name + ".key")
    subprocess.run(["minisign", "-G", "-W", "-p", public, "-s", secret], check=True,
                   stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    return public, secret


def sign(secret, path, legacy=False):
    command = ["minisign", "-S", "-s", secret, "-m", path]
    if legacy:
        command.append("-l")
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)


def rfc3339(moment):
    return moment.strftime("%Y-%m-%dT%H:%M:%SZ")


class SignedReleaseTestCase(UpdaterTestCase):
    def setUp(self):
        super().setUp()
        keys = self.workspace.path("keys")
        os.makedirs(keys)
        self.public, self.secret = make_key_pair(keys, "maker")
        self.other_public, self.other_secret = make_key_pair(keys, "stranger")
        trusted = os.path.join(self.workspace.platform_root, "etc", "updater", "trusted-keys")
        os.makedirs(trusted)
        with open(self.public, "rb") as source, open(os.path.join(trusted, "maker.pub"),
                                                     "wb") as target:
            target.write(source.read())
        self.server = self.start_resource_server()
        self.image = e2e.make_disk_image(self.workspace.path("Demo.dmg"), PRODUCT_FILES)
        self.latest = self.publish(VERSION)
        # A file of the user's in Downloads under another name: a refusal
        # must leave Downloads exactly as it was.
        with open(os.path.join(self.workspace.downloads, "notes.txt"), "wb") as stream:
            stream.write(USERS_FILE)

    def publish(self, version, secret=None, expires_in_days=30):
        command = [sys.executable, e2e.maker_tool("publish-release"),
                   "--root", self.workspace.resource_root, "--sku", SKU, "--version", version,
                   "--installer", self.image, "--host", self.server.address,
                   "--sign", secret or self.secret, "--expires-in", str(expires_in_days),
                   # The updater under test asks for the platform segment it
                   # is built with, also for a squashfs image.
                   "--platform", e2e.resource_platform()]
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
        return os.path.join(self.workspace.resource_root, SKU, e2e.resource_platform(),
                            "latest.json")

    def answer(self):
        with open(self.latest) as stream:
            return json.load(stream)

    def write_answer(self, answer, secret=None):
        """Writes `answer` and, with a key, signs it anew."""
        with open(self.latest, "w") as stream:
            json.dump(answer, stream)
        if secret:
            sign(secret, self.latest)

    def record_file(self):
        return os.path.join(self.workspace.home, ".local", "state", "updater", SKU + ".json")


# --- Attacks: each is refused at start-up -------------------------------------


def replace_installer_and_resign_with_another_key(case):
    # The attacker's installer, its checksums in the answer, signed by the
    # attacker's own key.
    with open(case.image, "ab") as stream:
        stream.write(b"attacker's payload")
    answer = case.answer()
    with open(case.image, "rb") as stream:
        content = stream.read()
    installer = os.path.join(case.workspace.resource_root, "files", "Demo.dmg")
    with open(installer, "wb") as stream:
        stream.write(content)
    answer["resources"][0].update(size=len(content), checksum=hashlib.md5(content).hexdigest(),
                                  sha256=hashlib.sha256(content).hexdigest())
    case.write_answer(answer, case.other_secret)


def alter_answer_after_signing(case):
    with open(case.latest, "rb") as stream:
        data = stream.read()
    with open(case.latest, "wb") as stream:
        stream.write(data.replace(b'"2.0.0"', b'"2.0.1"'))


def remove_signature(case):
    os.remove(case.latest + ".minisig")


def signature_of_another_answer(case):
    with open(case.latest + ".minisig", "rb") as stream:
        old_signature = stream.read()
    case.publish("2.0.1")
    with open(case.latest + ".minisig", "wb") as stream:
        stream.write(old_signature)


def sign_with_unknown_key(case):
    case.publish(VERSION, secret=case.other_secret)


def expired_answer(case):
    answer = case.answer()
    yesterday = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(days=1)
    answer["expires"] = rfc3339(yesterday)
    case.write_answer(answer, case.secret)


def replay_older_version(case):
    # This user accepted 3.0.0 before; the server now offers a signed 2.0.0.
    os.makedirs(os.path.dirname(case.record_file()), exist_ok=True)
    with open(case.record_file(), "w") as stream:
        json.dump({"sku": SKU, "version": "3.0.0"}, stream)


def oversized_signature(case):
    with open(case.latest + ".minisig", "ab") as stream:
        stream.write(b"#" * MAX_SIGNATURE)


def oversized_answer(case):
    answer = case.answer()
    answer["padding"] = "x" * MAX_ANSWER
    case.write_answer(answer, case.secret)


def answer_without_sha256(case):
    answer = case.answer()
    del answer["resources"][0]["sha256"]
    case.write_answer(answer, case.secret)


ATTACKS = [
    # (name, how the release is tampered with, what the reason says)
    dict(name="replaced_installer_resigned_by_untrusted_key",
         tamper=replace_installer_and_resign_with_another_key, reason="unknown key"),
    dict(name="answer_altered_after_signing", tamper=alter_answer_after_signing,
         reason="signature does not match"),
    dict(name="no_signature", tamper=remove_signature, reason="no usable signature"),
    dict(name="signature_of_another_answer", tamper=signature_of_another_answer,
         reason="signature does not match"),
    dict(name="unknown_key", tamper=sign_with_unknown_key, reason="unknown key"),
    dict(name="expired_answer", tamper=expired_answer, reason="expired"),
    dict(name="older_version_replayed", tamper=replay_older_version, reason="rollback"),
    dict(name="signature_over_its_bound", tamper=oversized_signature,
         reason="larger than %d bytes" % MAX_SIGNATURE),
    dict(name="answer_over_its_bound", tamper=oversized_answer,
         reason="larger than %d bytes" % MAX_ANSWER),
    dict(name="answer_without_sha256", tamper=answer_without_sha256, reason="SHA-256"),
]


class AttackTest(SignedReleaseTestCase):
    def test_every_attack_is_refused_at_start_up(self):
        for attack in ATTACKS:
            with self.subTest(attack["name"]):
                self.check_refused(attack)

    def check_refused(self, attack):
        # Each attack starts from a freshly published, valid release.
        self.latest = self.publish(VERSION)
        with open(self.image, "rb") as stream:
            pristine_image = stream.read()
        if os.path.exists(self.record_file()):
            os.remove(self.record_file())
        attack["tamper"](self)
        downloads_before = self.downloads()

        run = e2e.UpdaterRun(self.workspace, self.xvfb.display, self.server.address, SKU,
                             separate_errors=True)
        self.addCleanup(run.close)
        code = run.wait()
        output = run.text() + run.errors()
        self.assertEqual(code, 1, output)
        self.assertFalse(self.xvfb.visible_windows())
        self.assert_not_installed()
        self.assertEqual(self.downloads(), downloads_before)
        with open(os.path.join(self.workspace.downloads, "notes.txt"), "rb") as stream:
            self.assertEqual(stream.read(), USERS_FILE)
        refusals = run.errors().splitlines()
        self.assertEqual(len(refusals), 1, output)
        self.assertIn(attack["reason"], refusals[0])
        with open(self.image, "wb") as stream:
            stream.write(pristine_image)


# --- Signed releases that are accepted ----------------------------------------


class SignedReleaseTest(SignedReleaseTestCase):
    def test_signed_release_installs_records_its_version_and_relaunches(self):
        run = self.start_updater(self.server.address)
        self.window(run)
        self.assert_exits(run, 0)
        self.assertTrue(os.path.exists(self.workspace.installed("Demo.app/Contents/version.txt")))
        self.assertIsNotNone(self.workspace.relaunched_with())
        with open(self.record_file()) as stream:
            self.assertEqual(json.load(stream)["version"], VERSION)
        self.assertIn("signed by a trusted key", run.text())

    def test_legacy_signature_is_accepted(self):
        sign(self.secret, self.latest, legacy=True)
        run = self.start_updater(self.server.address)
        self.window(run)
        self.assert_exits(run, 0)
        self.assertIsNotNone(self.workspace.relaunched_with())

    def test_installer_swapped_on_the_server_fails_the_update_and_is_removed(self):
        # The signed answer is untouched; only the file behind the link changed
        # (its size stays, so only the SHA-256 can tell).
        installer = os.path.join(self.workspace.resource_root, "files", "Demo.dmg")
        with open(installer, "rb") as stream:
            content = bytearray(stream.read())
        content[-1] ^= 0xFF
        with open(installer, "wb") as stream:
            stream.write(content)
        answer = self.answer()
        answer["resources"][0]["checksum"] = hashlib.md5(content).hexdigest()
        self.write_answer(answer, self.secret)

        # The window shows "Update failed." only for a moment: no wait for it.
        run = self.start_updater(self.server.address)
        self.assert_exits(run, 0)
        self.assert_not_installed()
        self.assertEqual(self.downloads(), ["notes.txt"])
        self.assertIn("Bad SHA-256", run.text())


if __name__ == "__main__":
    unittest.main()
