#!/usr/bin/env python3
"""Speech recognition side by side, on the same audio and the same weights
(Whisper tiny.en, the test model): the program's local engine (with
the weights it chooses for this CPU: the 16-bit file as stored, or converted to
8-bit weights while loading), the engine's parameters with the file's 16-bit
weights, whisper.cpp with its default parameters, and
faster-whisper (greedy, int8 and float32) on a CTranslate2 copy of the model
that converts to the very same GGML file (16-bit, converted by faster-whisper
while loading). The weights column says
which file each row read and how it held the weights. Dictations of about 3, 10 and 30
seconds are spoken by espeak-ng. Each engine runs each dictation in a process of
its own (its peak memory is that dictation's); the engines take turns, round
after round, so that they see the same machine load.

    speech_bench.py ENGINE_BINARY [--rounds N] [--repeat N] [--threads N...]

--threads adds the local engine's parameters and weights with fixed thread counts, to
weigh its rule of one thread per idle CPU against the machine's load.

faster-whisper is installed (pinned) into a virtual environment in the user's
cache on first use. The machine is shared: run this when `uptime` shows little
load, and look at the spread.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import venv
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE = HERE.parents[1]
TEST_MODEL = SOURCE / "tools" / "whisper_model" / "test_model.py"
FASTER_WHISPER = "faster-whisper==1.2.1"
THREADS = os.cpu_count() or 1

# Sentences of the speech tests, joined into dictations with short pauses.
SENTENCES = [
    "Please send the report to the team before lunch.",
    "I will call you back when I get home.",
    "Remember to buy milk, bread and eggs on the way home.",
    "We need to finish the design before the end of the month.",
    "Please review the changes and tell me what you think.",
    "The children played in the park until dark.",
    "He forgot his keys in the car again.",
    "The coffee machine on the top floor is broken.",
    "Schedule a call with the marketing team for tomorrow.",
    "I think the answer is in the second chapter.",
    "Turn off the lights when you leave the room.",
    "Thank you for your help with the project.",
]
DICTATIONS = {"3 s": SENTENCES[:1], "10 s": SENTENCES[1:4], "30 s": SENTENCES[:10]}


def run(command: list[str], **kwargs) -> str:
    result = subprocess.run(command, stdout=subprocess.PIPE, text=True, **kwargs)
    if result.returncode != 0:
        sys.exit(f"speech_bench: {' '.join(command[:3])} failed with status {result.returncode}")
    return result.stdout


def speak(sentences: list[str], wav: Path) -> float:
    """espeak-ng speech at 16 kHz, 0.4 s of silence between sentences; returns seconds.

    sox runs without dither (-D), which it would otherwise seed anew on every run:
    the same sentences give the same samples each time."""
    with tempfile.TemporaryDirectory() as tmp:
        parts = []
        for i, text in enumerate(sentences):
            part = Path(tmp) / f"{i}.wav"
            run(["sh", "-c", f"espeak-ng -v en-us -s 160 --stdout \"$0\" | sox -q -D -t wav - -r 16000 -c 1 -b 16 "
                             f"-e signed-integer {part} pad 0 0.4", text])
            parts.append(str(part))
        run(["sox", "-q", "-D", *parts, str(wav)])
    return float(run(["soxi", "-D", str(wav)]))


def words(text: str) -> list[str]:
    return re.sub(r"[^a-z0-9]+", " ", text.lower().replace("'", "")).split()


def word_errors(reference: str, transcript: str) -> int:
    want, got = words(reference), words(transcript)
    row = list(range(len(got) + 1))
    for i in range(1, len(want) + 1):
        diagonal, row[0] = row[0], i
        for j in range(1, len(got) + 1):
            substituted = diagonal + (want[i - 1] != got[j - 1])
            diagonal = row[j]
            row[j] = min(substituted, row[j] + 1, row[j - 1] + 1)
    return row[-1]


def faster_whisper_python() -> Path:
    cache = Path(os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache") / "orvane" / "bench-venv"
    python = cache / "bin" / "python"
    marker = cache / "installed.txt"
    if not marker.is_file() or marker.read_text() != FASTER_WHISPER:
        print(f"speech_bench: installing {FASTER_WHISPER} into {cache}", file=sys.stderr)
        venv.create(cache, with_pip=True, clear=True)
        run([str(python), "-m", "pip", "install", "--quiet", "--disable-pip-version-check", FASTER_WHISPER])
        marker.write_text(FASTER_WHISPER)
    return python


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("engine_binary")
    parser.add_argument("--rounds", type=int, default=3, help="timed recognitions per dictation and turn")
    parser.add_argument("--repeat", type=int, default=2, help="turns of all engines")
    parser.add_argument("--threads", type=int, nargs="*", default=[],
                        help="also the local engine's parameters with these fixed thread counts")
    args = parser.parse_args()

    model = run([sys.executable, str(TEST_MODEL)]).strip()
    ct2 = run([sys.executable, str(TEST_MODEL), "--ct2-dir"]).strip()
    python = faster_whisper_python()
    fw = [str(python), str(HERE / "faster_whisper_engine.py")]
    # Each engine's command, and the file it reads with how it holds the weights.
    engines = {
        "local engine": [args.engine_binary, "local", model, str(args.rounds)],
        "local, 16-bit weights": [args.engine_binary, "params:rule:stored", model, str(args.rounds)],
        "whisper.cpp defaults": [args.engine_binary, "bare", model, str(args.rounds)],
        "faster-whisper int8": fw + ["int8", ct2, str(THREADS), str(args.rounds)],
        "faster-whisper float32": fw + ["float32", ct2, str(THREADS), str(args.rounds)],
    }
    # The engine's weights are filled in from what its runs report.
    weights = {
        "local engine": "GGML f16",
        "local, 16-bit weights": "GGML f16",
        "whisper.cpp defaults": "GGML f16",
        "faster-whisper int8": "CT2 f16 -> int8",
        "faster-whisper float32": "CT2 f16 -> f32",
    }
    for n in args.threads:
        name = f"local, {n} thread{'s' if n > 1 else ''}"
        engines[name] = [args.engine_binary, f"params:{n}:rule", model, str(args.rounds)]
        weights[name] = weights["local engine"]

    with tempfile.TemporaryDirectory(prefix="orvane-speech-bench-") as tmp:
        wavs, lengths, references = [], {}, {}
        for name, sentences in DICTATIONS.items():
            wav = str(Path(tmp) / f"{name.replace(' ', '')}.wav")
            lengths[wav] = speak(sentences, Path(wav))
            references[wav] = " ".join(sentences)
            wavs.append(wav)

        times: dict[tuple[str, str], list[float]] = {}
        texts: dict[tuple[str, str], str] = {}
        peak: dict[tuple[str, str], int] = {}
        for turn in range(args.repeat):
            order = list(engines) if turn % 2 == 0 else list(reversed(engines))
            for wav in wavs:
                for engine in order:
                    # One process per dictation: its peak memory is that dictation's.
                    for line in run(engines[engine] + [wav]).splitlines():
                        record = json.loads(line)
                        if "weights" in record:
                            weights[engine] = "GGML f16" if record["weights"] == "16-bit" else "GGML f16 -> 8-bit"
                            continue
                        if "peak_rss_kb" in record:
                            peak[(engine, wav)] = max(peak.get((engine, wav), 0), record["peak_rss_kb"])
                            continue
                        times.setdefault((engine, wav), []).extend(record["seconds"])
                        texts[(engine, wav)] = record["text"]

    load = os.getloadavg()
    print(f"speech_bench: Whisper tiny.en, {THREADS} CPUs, load average {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}, "
          f"{args.repeat} turns x {args.rounds} recognitions")
    print(f"{'dictation':>9}  {'engine':<23} {'weights':<18} {'median s':>8} {'min s':>6} {'max s':>6} {'RTF':>6} "
          f"{'peak MB':>7} {'word errors':>11}")
    medians: dict[tuple[str, str], float] = {}
    errors: dict[tuple[str, str], int] = {}
    for (name, _), wav in zip(DICTATIONS.items(), wavs):
        for engine in engines:
            t = times[(engine, wav)]
            medians[(engine, name)] = statistics.median(t)
            errors[(engine, name)] = word_errors(references[wav], texts[(engine, wav)])
            print(f"{name + ' (' + format(lengths[wav], '.1f') + ')':>9}  {engine:<23} {weights[engine]:<18} "
                  f"{statistics.median(t):8.3f} "
                  f"{min(t):6.3f} {max(t):6.3f} {statistics.median(t) / lengths[wav]:6.3f} {peak[(engine, wav)] / 1024:7.0f} "
                  f"{errors[(engine, name)]:>5} of {len(words(references[wav])):<3}")

    def target(label: str, ok: bool) -> None:
        print(f"  {'met' if ok else 'MISSED'}: {label}")

    local = "local engine"
    print("targets:")
    target("3 s: at most half of faster-whisper int8",
           medians[(local, "3 s")] <= 0.5 * medians[("faster-whisper int8", "3 s")])
    target("3 s: at most a quarter of whisper.cpp defaults",
           medians[(local, "3 s")] <= 0.25 * medians[("whisper.cpp defaults", "3 s")])
    target("10 s: at most 0.7 x faster-whisper int8",
           medians[(local, "10 s")] <= 0.7 * medians[("faster-whisper int8", "10 s")])
    target("word errors no more than whisper.cpp defaults",
           sum(errors[(local, n)] for n in DICTATIONS) <= sum(errors[("whisper.cpp defaults", n)] for n in DICTATIONS))
    return 0


if __name__ == "__main__":
    sys.exit(main())
