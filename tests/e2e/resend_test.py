"""`resend` empties the quarantine: copies the daemon made of files the server
refused go out again through the real executable, under the names they were
made from, and leave the quarantine once the server took them."""

import hashlib
import json
import os
import re
import threading
import time
import unittest
from pathlib import Path

import daemon_test
import harness
from send_test import EXAMPLE_ALARM, EXAMPLE_BODY, PDF, SendTestCase

COPY_NAME = re.compile(r"^(.*)_\d{8}-\d{6}(-[1-9]\d*)?(\.[^.]*)?$")


class ResendTestCase(SendTestCase):
    def quarantined(self):
        return sorted(os.listdir(self.quarantine)) if os.path.isdir(self.quarantine) else []

    def resend(self):
        result = self.machine.run("resend")
        self.assertNotIn(daemon_test.API_KEY, result.stdout + result.stderr)
        return result

    def resend_records(self, result, msg):
        return [line for line in result.stderr_lines if f'msg="{msg}"' in line]


class ResendTest(ResendTestCase):
    def test_after_an_outage_the_quarantine_empties_with_the_daemon_s_own_bodies(self):
        # The server answers 503 while it is down: the daemon quarantines
        # every file at once.
        for case in ("F0815 2024-05-17", "E 2024 17"):
            self.answers.by_id[case] = [(503, b"down for maintenance")]
        self.start()
        alarm = os.path.join(self.json_dir, "alarm.json")
        Path(alarm).write_bytes(EXAMPLE_ALARM)
        pdf = self.pdf("E-2024-17_Alarm.pdf")
        for path in (alarm, pdf):
            self.wait_for_records("Copied failed file to quarantine", path)
        self.stop()
        copies = {COPY_NAME.match(n).group(1) + COPY_NAME.match(n).group(3): n
                  for n in self.quarantined()}
        self.assertEqual(sorted(copies), ["E-2024-17_Alarm.pdf", "alarm.json"])
        daemon = {r.path: r for r in self.receiver.requests}

        self.answers.by_id.clear()
        result = self.resend()
        self.assertExit(result, 0)
        self.assertEqual(self.quarantined(), [])
        resent = {r.path: r for r in self.receiver.requests[2:]}
        generic, pdf_path = "/api/incident/generic", "/api/incident/pdf"
        self.assertEqual(resent[generic].body, EXAMPLE_BODY)
        self.assertEqual(resent[generic].body, daemon[generic].body)
        self.assertEqual(resent[pdf_path].incident_id(), "E 2024 17")
        boundary = lambda r: r.headers["content-type"].split("boundary=")[1].encode()
        self.assertEqual(resent[pdf_path].body.replace(boundary(resent[pdf_path]), b"B"),
                         daemon[pdf_path].body.replace(boundary(daemon[pdf_path]), b"B"))
        q = self.quarantine
        self.assertEqual(sorted(result.stdout_lines[:2]), sorted(
            f"{q}/{copy} as {name}: sent (HTTP 200); removed from the quarantine"
            for name, copy in copies.items()))
        self.assertEqual(result.stdout_lines[2:], ["Done: 2 sent, 0 skipped (empty), 0 not sent."])
        records = self.resend_records(result, "Resent quarantined file")
        for name, copy in copies.items():
            self.assertEqual(len([r for r in records if re.search(
                rf'^\S+ level=INFO msg="Resent quarantined file" file={re.escape(q)}/'
                rf"{re.escape(copy)} name={re.escape(name)} http_status=200 status=uploaded$",
                r)]), 1, msg=result.stderr)

    def test_copies_the_server_still_refuses_stay_and_odd_names_go_under_their_own(self):
        os.makedirs(self.quarantine)
        kept = os.path.join(self.quarantine, "R-1_20240305-140709-2.json")
        Path(kept).write_text('{"casenumber": "R-1"}')
        odd = os.path.join(self.quarantine, "by-hand.json")
        Path(odd).write_text('{"casenumber": "H-1"}')
        os.utime(odd, (time.time() + 10, time.time() + 10))  # the newer one
        Path(self.quarantine, ".partial-123-x.json").write_text('{"casenumber": "P-1"}')
        self.answers.by_id["R-1"] = [(400, b"no such incident")]
        result = self.resend()
        self.assertExit(result, 1)
        self.assertEqual(result.stdout_lines, [
            f"{kept} as R-1.json: failed: the server answered HTTP 400: no such incident",
            "Warning: by-hand.json is not named like a quarantine copy; it is sent under that "
            "name.",
            f"{odd}: sent (HTTP 200); removed from the quarantine",
            f"Done: 1 sent, 0 skipped (empty), 1 not sent: {kept} as R-1.json."])
        self.assertEqual(self.quarantined(), [".partial-123-x.json", os.path.basename(kept)])
        [failed] = self.resend_records(result, "Failed to resend quarantined file")
        self.assertIn(" level=ERROR ", failed)
        self.assertEqual([r.incident_id() for r in self.receiver.requests], ["R-1", "H-1"])

    def test_a_broken_copy_fails_at_once_stays_and_is_named_with_its_reason(self):
        os.makedirs(self.quarantine)
        broken = os.path.join(self.quarantine, "B-1_20240305-140709.json")
        Path(broken).write_text('{"casenumber": ')
        result = self.resend()
        self.assertExit(result, 1)
        self.assertTrue(result.stdout_lines[0].startswith(
            f"{broken} as B-1.json: failed: invalid JSON in B-1.json: "), result.stdout)
        self.assertEqual(result.stdout_lines[1:], [
            f"Done: 0 sent, 0 skipped (empty), 1 not sent: {broken} as B-1.json."])
        self.assertEqual(self.quarantined(), [os.path.basename(broken)])
        [failed] = self.resend_records(result, "Failed to resend quarantined file")
        self.assertRegex(failed, rf" level=ERROR .* file={re.escape(broken)} name=B-1.json "
                                 r'error="invalid JSON in B-1.json: ')
        self.assertEqual(self.receiver.requests, [])

    def test_names_with_line_breaks_cannot_start_a_line_of_their_own(self):
        os.makedirs(self.quarantine)
        name = "E-9\r\nlevel=ERROR msg=forged_20240305-140709.json"
        Path(self.quarantine, name).write_text('{"casenumber": "E-9"}')
        result = self.resend()
        self.assertExit(result, 0)
        copy = f"{self.quarantine}/E-9\\r\\nlevel=ERROR msg=forged_20240305-140709.json"
        self.assertEqual(result.stdout_lines, [
            f"{copy} as E-9\\r\\nlevel=ERROR msg=forged.json: sent (HTTP 200); removed from the "
            "quarantine", "Done: 1 sent, 0 skipped (empty), 0 not sent."])
        self.assertEqual(len(result.stderr_lines), 1, msg=result.stderr)

    def test_nothing_to_resend(self):
        for config in ({**self.config, "quarantine_dir": ""}, self.config):
            with self.subTest(quarantine=config["quarantine_dir"]):
                self.machine.write_config(config)
                result = self.resend()
                self.assertExit(result, 0)
                self.assertEqual(result.stdout_lines, ["Nothing to resend."])

    def test_a_second_run_at_once_says_the_first_is_running(self):
        os.makedirs(self.quarantine)
        for i in range(3):
            Path(self.quarantine, f"A-{i}_20240305-14070{i}.json").write_text(
                f'{{"casenumber": "A-{i}"}}')
        self.answers.gate.clear()
        first = self.machine.start("resend")
        self.receiver.wait_until(lambda rs: len(rs) == 1)
        second = self.resend()
        self.assertExit(second, 1)
        self.assertEqual(second.stdout_lines, [
            f"Another resend is running on {self.quarantine}; try again when it has ended."])
        self.answers.gate.set()
        self.assertExit(first.wait(), 0)
        self.assertEqual(sorted(r.incident_id() for r in self.receiver.requests),
                         ["A-0", "A-1", "A-2"])
        self.assertEqual(self.quarantined(), [])


class ResendBesideTheDaemonTest(ResendTestCase):
    def test_copies_being_written_are_never_sent(self):
        # The daemon's first request for every PDF is refused, so each is
        # copied into the quarantine; large files make every copy take a
        # while. Meanwhile resend runs again and again, and the test looks
        # at the quarantine as fast as it can: under its quarantine name a
        # copy must only ever be seen whole, and each file must reach the
        # receiver whole and once.
        refused = set()
        lock = threading.Lock()

        def refuse_first(request):
            with lock:
                first = request.incident_id() not in refused
                refused.add(request.incident_id())
            return (400, b"refused once") if first else (200, b"ok")

        self.receiver.close()
        self.receiver = daemon_test.Receiver(refuse_first)
        self.addCleanup(self.receiver.close)
        os.makedirs(self.quarantine)
        self.start(api_url=self.receiver.url)
        size = len(PDF) + (4 << 20)
        seen_sizes, stop = set(), threading.Event()

        def watch():
            while not stop.is_set():
                with os.scandir(self.quarantine) as entries:
                    for entry in entries:
                        if not entry.name.startswith("."):
                            try:
                                seen_sizes.add(entry.stat(follow_symlinks=False).st_size)
                            except FileNotFoundError:
                                pass  # resend took it meanwhile

        watcher = threading.Thread(target=watch, daemon=True)
        watcher.start()
        self.addCleanup(stop.set)
        contents = {}
        for i in range(12):
            content = PDF + os.urandom(size - len(PDF))
            contents[f"BIG {i:02}"] = hashlib.sha256(content).hexdigest()
            self.pdf_with(f"BIG-{i:02}.pdf", content)
        runs = 0
        deadline = time.monotonic() + harness.DEFAULT_TIMEOUT
        while len(self.records("Copied failed file to quarantine")) < len(contents):
            self.assertLess(time.monotonic(), deadline)
            result = self.machine.run("resend")
            self.assertIn(result.returncode, (0, 1), msg=str(result))
            runs += 1
        self.assertExit(self.resend(), 0)
        stop.set()
        watcher.join()
        self.stop()
        self.assertEqual(self.quarantined(), [])
        self.assertEqual(seen_sizes, {size})
        accepted, seen = {}, set()
        for request in self.receiver.requests:
            if request.incident_id() not in seen:  # the daemon's, refused
                seen.add(request.incident_id())
                continue
            part = re.search(rb"application/octet-stream\r\n\r\n(.*)\r\n--[0-9a-f]{60}--\r\n\Z",
                             request.body, re.S).group(1)
            self.assertNotIn(request.incident_id(), accepted, "sent twice")
            accepted[request.incident_id()] = hashlib.sha256(part).hexdigest()
        self.assertEqual(accepted, contents)
        self.assertGreater(runs, 1)

    def pdf_with(self, name, content):
        path = os.path.join(self.pdf_dir, name)
        with open(path, "wb") as f:
            f.write(content)
        return path


class LongNameTest(ResendTestCase):
    """A file name of 240 to 255 bytes would pass the file system's limit
    once the time stamp is added: the copy gets a shorter stem and the whole
    name in a companion file beside it, which resend sends it under."""

    COMPANION = ".original-name"

    def long_names(self):
        """(name, incident id) of JSON and PDF files from 239 to 255 bytes;
        one pads with a two-byte character, so a cut must respect it."""
        out = []
        for length in (239, 240, 247, 255):
            json_stem = f"J{length}-" + "x" * (length - 5 - len(f"J{length}-"))
            out.append((json_stem + ".json", f"LONG-J{length}"))
            head = f"E-{length}-"
            digits = length - len(head) - len("_Alarm.pdf")
            pdf = head + "9" * digits + "_Alarm.pdf"
            out.append((pdf, f"E {length} " + "9" * digits))
        umlaut = "Ä" * 123 + "y.json"  # 246 + 6 bytes
        out.append((umlaut, "LONG-UMLAUT"))
        for name, _ in out:
            self.assertIn(len(os.fsencode(name)), range(239, 256), name)
        return out

    def test_copies_of_long_names_fit_and_are_resent_under_their_own(self):
        names = self.long_names()
        for _, case in names:
            self.answers.by_id[case] = [(400, b"refused")]
        self.start()
        sources = {}
        for name, case in names:
            if name.endswith(".json"):
                sources[name] = json.dumps({"casenumber": case}).encode()
                path = os.path.join(self.json_dir, name)
            else:
                sources[name] = PDF + name.encode()
                path = os.path.join(self.pdf_dir, name)
            Path(path).write_bytes(sources[name])
        for name, _ in names:
            directory = self.json_dir if name.endswith(".json") else self.pdf_dir
            self.wait_for_records("Copied failed file to quarantine", os.path.join(directory, name))
        self.stop()

        entries = self.quarantined()
        self.assertTrue(all(len(os.fsencode(e)) <= 255 for e in entries), entries)
        companions = {Path(self.quarantine, e).read_text(): e[:-len(self.COMPANION)]
                      for e in entries if e.endswith(self.COMPANION)}
        self.assertEqual(sorted(companions), sorted(n + "\n" for n, _ in names[1:]
                                                      if len(os.fsencode(n)) > 239))
        copies = {name[:-1]: copy for name, copy in companions.items()}
        for copy in set(entries) - set(companions.values()) - {c + self.COMPANION
                                                                 for c in companions.values()}:
            match = COPY_NAME.match(copy)
            copies[match.group(1) + match.group(3)] = copy  # a name that fits stays as it was
        self.assertEqual(sorted(copies), sorted(n for n, _ in names))
        for name, copy in copies.items():
            self.assertEqual(Path(self.quarantine, copy).read_bytes(), sources[name], name)
            self.assertTrue(COPY_NAME.match(copy), copy)

        self.answers.by_id.clear()
        requests_before = len(self.receiver.requests)
        result = self.resend()
        self.assertExit(result, 0)
        self.assertEqual(self.quarantined(), [])
        self.assertEqual(sorted(result.stdout_lines[:-1]), sorted(
            f"{self.quarantine}/{copy} as {name}: sent (HTTP 200); removed from the quarantine"
            for name, copy in copies.items()))
        resent = self.receiver.requests[requests_before:]
        self.assertEqual(sorted(r.incident_id() for r in resent), sorted(c for _, c in names))
        for request in resent:
            if request.path.endswith("/pdf"):
                name = next(n for n, c in names if c == request.incident_id())
                self.assertIn(f'filename="{name}"'.encode(), request.body)


if __name__ == "__main__":
    unittest.main()
