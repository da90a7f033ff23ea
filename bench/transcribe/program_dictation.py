"""Whole dictations through the real program, for the speech benchmark: `orvane
--headless-ui` in a private world (its own data, runtime, home and model folders,
nothing beyond loopback), its trigger pressed and released over the control
socket (`orvane --ipc down` / `up`) while speech is played into the PulseAudio
server's sink whose monitor it records. Release to text is the time from just
before `--ipc up` starts to the dictation's history entry on the event stream
(the text has then been cleaned up and handed to the platform); it includes
starting the `--ipc up` command, a few milliseconds.

Needs PULSE_SERVER: the test services' PulseAudio (scripts/services.sh).
"""

from __future__ import annotations

import http.client
import json
import os
import queue
import re
import shutil
import subprocess
import tempfile
import threading
import time
from pathlib import Path

WAIT_S = 60


class Program:
    def __init__(self, binary: str, model: Path, cpus: str | None):
        """Starts the program with model as its local model, pinned to cpus (a
        taskset list) when given."""
        self.binary = binary
        self.dir = tempfile.TemporaryDirectory(prefix="orvane-program-bench-")
        root = Path(self.dir.name)
        for name in ("data", "run", "models", "home", "tmp"):
            (root / name).mkdir()
        # The program finds the model under its catalogue name in its models folder.
        os.symlink(model, root / "models" / model.name)
        self.env = dict(os.environ, ORVANE_DATA_DIR=str(root / "data"), XDG_RUNTIME_DIR=str(root / "run"),
                        TMPDIR=str(root / "tmp"), HOME=str(root / "home"), ORVANE_NO_AUTO_DOWNLOAD="1",
                        ORVANE_MODELS_DIRS=str(root / "models"), ORVANE_DISABLE_SHARED_MODELS="1",
                        ORVANE_BUNDLED_MODELS_DIR=str(root / "bundled"),
                        ORVANE_VERSION_POLICY_URL="http://127.0.0.1:9/policy.json",
                        ORVANE_MODEL_BASE_URL="http://127.0.0.1:9/models")
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_CONFIG_HOME", "XDG_DATA_HOME"):
            self.env.pop(name, None)
        self.pin = ["taskset", "-c", cpus] if cpus else []
        self.process = subprocess.Popen(self.pin + [binary, "--headless-ui"], env=self.env, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True)
        line = self.process.stdout.readline()
        match = re.fullmatch(r"ORVANE_UI_URL=http://127\.0\.0\.1:([0-9]+)/\?token=([0-9a-f]+)\n", line)
        if not match:
            self.close()
            raise RuntimeError(f"the program did not name its dashboard: {line!r}")
        self.port, self.token = int(match[1]), match[2]
        self.events: queue.Queue[tuple[str, dict]] = queue.Queue()
        self.stream = http.client.HTTPConnection("127.0.0.1", self.port, timeout=WAIT_S)
        self.stream.request("GET", f"/api/events?token={self.token}")
        response = self.stream.getresponse()
        # The reader ends when the program closes the stream, at the latest when it ends.
        self.reader = threading.Thread(target=self._read_events, args=(response,))
        self.reader.start()
        settings = self._call("GET", "/api/settings")
        settings.update(local_model_id=model.name, engine="local", sound_effects=False, cleanup_mode="clean")
        self._call("PUT", "/api/settings", settings)
        # The first dictation loads the model; a warm one is what is measured.
        self.model = model.name

    def _call(self, method: str, path: str, body: dict | None = None) -> dict:
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=WAIT_S)
        conn.request(method, path, body=json.dumps(body) if body is not None else None,
                     headers={"Authorization": f"Bearer {self.token}", "Content-Type": "application/json"})
        response = conn.getresponse()
        data = response.read()
        conn.close()
        if response.status != 200:
            raise RuntimeError(f"{method} {path}: HTTP {response.status} {data[:200]!r}")
        return json.loads(data)

    def _read_events(self, response) -> None:
        kind = None
        try:
            for raw in response:
                line = raw.decode("utf-8").rstrip("\n")
                if line.startswith("event:"):
                    kind = line[6:].strip()
                elif line.startswith("data:") and kind:
                    self.events.put((kind, json.loads(line[5:])))
                    kind = None
        except (OSError, ValueError, http.client.HTTPException):
            pass

    def _wait_for(self, want) -> dict:
        deadline = time.monotonic() + WAIT_S
        while (left := deadline - time.monotonic()) > 0:
            try:
                kind, data = self.events.get(timeout=left)
            except queue.Empty:
                break
            if want(kind, data):
                return data
        raise RuntimeError("the program did not get there in time")

    def _ipc(self, command: str) -> None:
        subprocess.run(self.pin + [self.binary, "--ipc", command], env=self.env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def dictate(self, wav: str) -> tuple[float, str]:
        """One dictation of the speech in wav; returns (release to text in seconds, text)."""
        while not self.events.empty():
            self.events.get_nowait()
        self._ipc("down")
        self._wait_for(lambda kind, data: kind == "state" and data.get("dictation_state") == "recording")
        subprocess.run(["paplay", wav], check=True)
        released = time.perf_counter()
        self._ipc("up")
        entry = self._wait_for(lambda kind, data: kind == "history_added")
        seconds = time.perf_counter() - released
        self._wait_for(lambda kind, data: kind == "state" and data.get("dictation_state") == "idle")
        return seconds, entry["text"]

    def close(self) -> None:
        self.process.terminate()
        try:
            self.process.wait(timeout=WAIT_S)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        if hasattr(self, "reader"):
            self.reader.join()
            self.stream.close()
        self.dir.cleanup()


def available() -> bool:
    return bool(os.environ.get("PULSE_SERVER")) and shutil.which("paplay") is not None
