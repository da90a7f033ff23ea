#!/usr/bin/env python3
"""Speech recognition side by side, on the same audio and the same weights
(Whisper tiny.en, the test model, and base.en, the recommended model, each as its
publisher keeps it on the model hub): the program's local engine (with the weights
it chooses for this CPU: the 16-bit file as stored, or converted to 8-bit weights
while loading), the engine's parameters with the file's 16-bit weights,
whisper.cpp with its default parameters, and faster-whisper (greedy, int8 and
float32) on a CTranslate2 copy of the model that converts to the very same GGML
file (16-bit, converted by faster-whisper while loading). The weights column says
which file each row read and how it held the weights.

Dictations of about 3, 10 and 30 seconds are spoken by espeak-ng and by a Piper
voice (en_US-ljspeech-medium from the model hub, pinned like the models; it
samples its voice afresh on every run, so its audio differs a little between
runs, never between the engines of one run). Each engine runs each dictation in
a process of its own (its peak memory is that dictation's); the engines take
turns, round after round, so that they see the same machine load.

Every engine runs twice: with the machine's CPUs (or those of --cpus) and its best
thread count, found by a small sweep on the 10 s dictation (faster-whisper's int8
path is several times slower with all of a large machine's threads than with a few;
the local engine's own rule is a row of its own), and pinned to two CPUs (taskset -c
0,1 or --pinned-cpus, a typical laptop) with two threads (the local engine: its rule,
which counts the CPUs it may use). whisper.cpp's defaults take four threads whatever
the CPUs, and four threads spinning on fewer CPUs take tens of seconds for a 10 s
dictation: they are left out of rows with fewer than four CPUs. Then whole
dictations of 5 and 30 seconds through the program itself, pinned like the
two-CPU rows (program_dictation.py), both ending in the same two sentences, with
the key released 0.1 s after the last word (the last sentence is left for the
release): release to text, the ratio of the 30 s one to the 5 s one, and the word
errors of the text the program heard phrase by phrase beside those of the local
engine recognising the same audio whole.

    speech_bench.py ENGINE_BINARY [--program ORVANE] [--rounds N] [--repeat N]
                    [--sweep N...] [--threads N...] [--cpus LIST] [--pinned-cpus LIST]
                    [--program-only]

--cpus and --pinned-cpus are taskset lists: on a machine shared with other work,
give the benchmark CPUs of its own. --program-only runs the whole dictations alone.

--threads adds the local engine's parameters and weights with fixed thread counts.
Without --program the whole-program rows are left out; they need a PulseAudio
server, and without PULSE_SERVER the benchmark starts the test services' own.

faster-whisper, ctranslate2 and piper-tts are installed (pinned) into a virtual
environment in the user's cache on first use. The machine is shared: run this
when `uptime` shows little load, and look at the spread.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import math
import os
import re
import statistics
import subprocess
import sys
import tempfile
import urllib.request
import venv
from pathlib import Path

import program_dictation

HERE = Path(__file__).resolve().parent
SOURCE = HERE.parents[1]
TEST_MODEL = SOURCE / "tools" / "whisper_model" / "test_model.py"
SERVICES = SOURCE / "scripts" / "services.sh"
BENCH_PACKAGES = ["faster-whisper==1.2.1", "ctranslate2==4.9.5", "piper-tts==1.8.0"]
MODELS = ["tiny.en", "base.en"]
# whisper.cpp's default thread count.
LIBRARY_THREADS = 4
# The Piper voice, as its publisher keeps it on the model hub.
VOICE_REPOSITORY = "rhasspy/piper-voices"
VOICE_REVISION = "787e2bde51f316fdd6727dbe37b765f37c766413"
VOICE_FILES = {
    "en/en_US/ljspeech/medium/en_US-ljspeech-medium.onnx":
        "6f52a751e2349abe7a76735eb09dc1875298c77ea2342ffd2fef79ff81b87f22",
    "en/en_US/ljspeech/medium/en_US-ljspeech-medium.onnx.json":
        "141d612cc0a95ed7efc1ca936b845c2364967f2e9217c5dbfcf69fc4d6c65860",
}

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
# Whole dictations end in the same two sentences, and the key goes up 0.1 s after the
# last word, before that pause can end a phrase: the last sentence is left for the
# release in both, and the 30 s one differs only in what was said before it.
PROGRAM_DICTATIONS = {"5 s": SENTENCES[:2], "30 s": SENTENCES[2:10] + SENTENCES[:2]}
RELEASE_AFTER_S = 0.1
PAUSE_S = 0.4
SWEEP_DICTATION = "10 s"
SWEEP_TIMEOUT_S = 30
# The goal for phrase-wise recognition: the release of a 30 s dictation at most this
# many times that of a 5 s one.
LONG_RATIO_MOST = 1.2


def cpu_count(cpus: str) -> int:
    """The number of CPUs in a taskset list ("12-14", "0,1", "0-3,8")."""
    count = 0
    for part in cpus.split(","):
        low, _, high = part.partition("-")
        count += int(high or low) - int(low) + 1
    return count


def run(command: list[str], **kwargs) -> str:
    result = subprocess.run(command, stdout=subprocess.PIPE, text=True, **kwargs)
    if result.returncode != 0:
        sys.exit(f"speech_bench: {' '.join(command[:3])} failed with status {result.returncode}")
    return result.stdout


def to_16k(source: str, part: Path, pause: float = PAUSE_S, trimmed: bool = False) -> None:
    """16 kHz mono 16-bit with pause seconds of silence after it, and before that
    without the voice's own trailing silence when trimmed. sox runs without dither
    (-D), which it would otherwise seed anew on every run."""
    trim = ["reverse", "silence", "1", "0.01", "-50d", "reverse"] if trimmed else []
    run(["sox", "-q", "-D", source, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", str(part),
         *trim, "pad", "0", str(pause)])


def speak(sentences: list[str], wav: Path, voice, tail: float | None = None) -> float:
    """The sentences spoken by voice (a function of text and output path), joined
    with 0.4 s of silence between them and after the last one, or with tail seconds
    after the last word when given; returns the seconds."""
    with tempfile.TemporaryDirectory() as tmp:
        parts = []
        for i, text in enumerate(sentences):
            raw, part = Path(tmp) / f"{i}-raw.wav", Path(tmp) / f"{i}.wav"
            voice(text, raw)
            if tail is not None and i == len(sentences) - 1:
                to_16k(str(raw), part, tail, trimmed=True)
            else:
                to_16k(str(raw), part)
            parts.append(str(part))
        run(["sox", "-q", "-D", *parts, str(wav)])
    return float(run(["soxi", "-D", str(wav)]))


def espeak(text: str, out: Path) -> None:
    run(["espeak-ng", "-v", "en-us", "-s", "160", "-w", str(out), text])


def piper_voice(python: Path):
    onnx = download_voice()

    def say(text: str, out: Path) -> None:
        run([str(python), "-c", "import sys, wave\nfrom piper import PiperVoice\n"
             "with wave.open(sys.argv[2], 'wb') as w: PiperVoice.load(sys.argv[1]).synthesize_wav(sys.argv[3], w)",
             str(onnx), str(out), text])
    return say


def download_voice() -> Path:
    """The Piper voice's files from the model hub at the pinned revision, each
    checked against its SHA-256, kept in the user's cache."""
    cache = Path(os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache") / "orvane" / "bench-voice"
    cache.mkdir(parents=True, exist_ok=True)
    endpoint = (os.environ.get("HF_ENDPOINT") or "https://huggingface.co").rstrip("/")
    for name, want in VOICE_FILES.items():
        path = cache / Path(name).name
        if path.is_file() and hashlib.sha256(path.read_bytes()).hexdigest() == want:
            continue
        url = f"{endpoint}/{VOICE_REPOSITORY}/resolve/{VOICE_REVISION}/{name}"
        with urllib.request.urlopen(url, timeout=300) as response:
            data = response.read()
        if (digest := hashlib.sha256(data).hexdigest()) != want:
            sys.exit(f"speech_bench: {url} has the SHA-256 {digest}, expected {want}")
        path.write_bytes(data)
    return cache / Path(next(iter(VOICE_FILES))).name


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


def bench_python() -> Path:
    cache = Path(os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache") / "orvane" / "bench-venv"
    python = cache / "bin" / "python"
    marker = cache / "installed.txt"
    wanted = " ".join(BENCH_PACKAGES)
    if not marker.is_file() or marker.read_text() != wanted:
        print(f"speech_bench: installing {wanted} into {cache}", file=sys.stderr)
        venv.create(cache, with_pip=True, clear=True)
        run([str(python), "-m", "pip", "install", "--quiet", "--disable-pip-version-check", *BENCH_PACKAGES])
        marker.write_text(wanted)
    return python


class Runs:
    """Runs engine commands on the dictations and collects times, texts and peak memory."""

    def __init__(self):
        self.times: dict[tuple, list[float]] = {}
        self.texts: dict[tuple, str] = {}
        self.peak: dict[tuple, int] = {}
        self.weights: dict[str, str] = {}

    def run(self, key: tuple, engine: str, command: list[str], wav: str, timeout: float | None = None) -> bool:
        """False when the run took longer than timeout seconds; it is then stopped."""
        # One process per dictation: its peak memory is that dictation's.
        try:
            output = run(command + [wav], timeout=timeout)
        except subprocess.TimeoutExpired:
            return False
        for line in output.splitlines():
            record = json.loads(line)
            if "weights" in record:
                self.weights[engine] = "GGML f16" if record["weights"] == "16-bit" else "GGML f16 -> 8-bit"
            elif "peak_rss_kb" in record:
                self.peak[key] = max(self.peak.get(key, 0), record["peak_rss_kb"])
            else:
                self.times.setdefault(key, []).extend(record["seconds"])
                self.texts[key] = record["text"]
        return True


def engines_of(binary: str, fw: list[str], ggml: str, ct2: str, rounds: int, threads: dict[str, int],
               extra_threads: list[int]) -> dict[str, tuple[list[str], str, str]]:
    """Each engine's command, the weights it reads and its thread count, for the
    given faster-whisper and local thread counts (threads: "local", "int8", "float32")."""
    r = str(rounds)
    engines = {
        "local engine": ([binary, "local", ggml, r], "GGML f16", "rule"),
        "local, 16-bit weights": ([binary, "params:rule:stored", ggml, r], "GGML f16", "rule"),
        "whisper.cpp defaults": ([binary, "bare", ggml, r], "GGML f16", "lib"),
        "faster-whisper int8": (fw + ["int8", ct2, str(threads["int8"]), r], "CT2 f16 -> int8", str(threads["int8"])),
        "faster-whisper float32": (fw + ["float32", ct2, str(threads["float32"]), r], "CT2 f16 -> f32",
                                   str(threads["float32"])),
    }
    for n in sorted({threads["local"], *extra_threads} - {0}):
        engines[f"local, {n} thread{'s' if n > 1 else ''}"] = ([binary, f"params:{n}:rule", ggml, r], "GGML f16",
                                                              str(n))
    return engines


def sweep(engine: list[str], fw: list[str], ggml: str, ct2: str, wav: str, counts: list[int]) -> dict[str, tuple[int, dict]]:
    """The best thread count of the local engine's parameters and of each
    faster-whisper type on wav, with the fastest of three recognitions at each
    count (the fastest, as the machine's other load only ever slows a run down).
    A count whose run takes more than SWEEP_TIMEOUT_S (threads that spin on CPUs
    that other work holds) is stopped and counts as never. engine and fw are the
    commands of the two programs, with whatever runs them (taskset)."""
    best = {}
    for kind in ("local", "int8", "float32"):
        fastest = {}
        for n in counts:
            command = engine + [f"params:{n}:rule", ggml, "3"] if kind == "local" else fw + [kind, ct2, str(n), "3"]
            runs = Runs()
            done = runs.run((kind, n), kind, command, wav, timeout=SWEEP_TIMEOUT_S)
            fastest[n] = min(runs.times[(kind, n)]) if done else math.inf
        best[kind] = (min(fastest, key=fastest.get), fastest)
    return best


def main() -> int:
    allowed = len(os.sched_getaffinity(0))
    parser = argparse.ArgumentParser()
    parser.add_argument("engine_binary")
    parser.add_argument("--program", help="the orvane binary, for whole dictations through the program")
    parser.add_argument("--rounds", type=int, default=3, help="timed recognitions per dictation and turn")
    parser.add_argument("--repeat", type=int, default=2, help="turns of all engines")
    parser.add_argument("--program-rounds", type=int, default=3, help="whole dictations per row")
    parser.add_argument("--sweep", type=int, nargs="*", help="thread counts to try (default: 1, 2, 4 and 8, "
                        "as far as there are CPUs, and all of them)")
    parser.add_argument("--threads", type=int, nargs="*", default=[],
                        help="also the local engine's parameters with these fixed thread counts")
    parser.add_argument("--cpus", help="the CPUs of the best-thread rows, as a taskset list (default: all)")
    parser.add_argument("--pinned-cpus", default="0,1", help="the two CPUs of the pinned rows and the program")
    parser.add_argument("--program-only", action="store_true", help="only the whole dictations through the program")
    args = parser.parse_args()
    threads = cpu_count(args.cpus) if args.cpus else allowed
    sweep_counts = args.sweep or sorted({n for n in (1, 2, 4, 8) if n <= threads} | {threads})

    if args.program and not os.environ.get("PULSE_SERVER"):
        # The test services' PulseAudio, stopped when the shell ends.
        os.execvp("bash", ["bash", "-c", '. "$0" && start_pulseaudio >/dev/null && "$@"', str(SERVICES),
                           sys.executable, *sys.argv])

    python = bench_python()
    fw = [str(python), str(HERE / "faster_whisper_engine.py")]
    models = {}
    for name in MODELS:
        ggml = run([sys.executable, str(TEST_MODEL), "--model", name]).strip()
        ct2 = run([sys.executable, str(TEST_MODEL), "--model", name, "--ct2-dir", "--ct2-python", str(python)]).strip()
        models[name] = (ggml, ct2)
    voices = {"espeak-ng": espeak, "Piper ljspeech": piper_voice(python)}
    pin = ["taskset", "-c", args.pinned_cpus]
    pinned_cpus = cpu_count(args.pinned_cpus)
    machine = ["taskset", "-c", args.cpus] if args.cpus else []
    machine_label = f"CPUs {args.cpus}" if args.cpus else "all CPUs"

    with tempfile.TemporaryDirectory(prefix="orvane-speech-bench-") as tmp:
        wavs, lengths, references = {}, {}, {}
        for voice, say in voices.items():
            for name, sentences in {**DICTATIONS, **{"program " + k: v for k, v in PROGRAM_DICTATIONS.items()}}.items():
                wav = str(Path(tmp) / f"{voice.split()[0]}-{name.replace(' ', '')}.wav")
                tail = RELEASE_AFTER_S if name.startswith("program ") else None
                lengths[wav] = speak(sentences, Path(wav), say, tail)
                references[wav] = " ".join(sentences)
                wavs[(voice, name)] = wav

        medians: dict[tuple, float] = {}
        errors: dict[tuple, int] = {}
        if not args.program_only:
            # The sweep, on espeak-ng's 10 s dictation.
            best = {}
            print(f"speech_bench: thread sweep on the {SWEEP_DICTATION} dictation (espeak-ng), {threads} CPUs "
                  f"({machine_label}), the fastest of 3 recognitions in seconds")
            for model, (ggml, ct2) in models.items():
                best[model] = sweep(machine + [args.engine_binary], machine + fw, ggml, ct2,
                                    wavs[("espeak-ng", SWEEP_DICTATION)], sweep_counts)
                for kind, (n, fastest) in best[model].items():
                    label = "local engine's parameters" if kind == "local" else f"faster-whisper {kind}"
                    shown = (f"{k} threads " + (f"{v:6.3f}" if v < math.inf else f">{SWEEP_TIMEOUT_S:5d}")
                             for k, v in fastest.items())
                    print(f"  {model:<8} {label:<26} " + "  ".join(shown)
                          + f"  -> best {n}")

            runs = Runs()
            settings = {}
            for model, (ggml, ct2) in models.items():
                chosen = {kind: n for kind, (n, _) in best[model].items()}
                two = {"local": 0, "int8": pinned_cpus, "float32": pinned_cpus}
                for setting, cpus, prefix, counts, extra in (("best threads", threads, machine, chosen, args.threads),
                                                             (f"{pinned_cpus} CPUs", pinned_cpus, pin, two, [])):
                    # whisper.cpp's defaults take four threads whatever the CPUs allowed, and four
                    # threads spinning on fewer CPUs take tens of seconds for a 10 s dictation: left out.
                    settings[(model, setting)] = {
                        name: (prefix + command, weights, n)
                        for name, (command, weights, n) in engines_of(args.engine_binary, fw, ggml, ct2, args.rounds,
                                                                      counts, extra).items()
                        if name != "whisper.cpp defaults" or cpus >= LIBRARY_THREADS}
            for turn in range(args.repeat):
                for (model, setting), engines in settings.items():
                    order = list(engines) if turn % 2 == 0 else list(reversed(engines))
                    for voice in voices:
                        for name in DICTATIONS:
                            for engine in order:
                                runs.run((model, setting, voice, name, engine), engine, engines[engine][0],
                                         wavs[(voice, name)])

            load = os.getloadavg()
            print(f"speech_bench: best threads on {threads} CPUs ({machine_label}), {pinned_cpus} CPUs = "
                  f"{args.pinned_cpus}; load average {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}, "
                  f"{args.repeat} turns x {args.rounds} recognitions; threads: rule = the local engine's own "
                  "(idle CPUs it may use, at most 8), lib = whisper.cpp's default")
            print(f"{'model':<8} {'CPUs':<12} {'speech':<14} {'dictation':>10}  {'engine':<23} {'threads':>7} "
                  f"{'weights':<18} {'median s':>8} {'min s':>6} {'max s':>6} {'RTF':>6} {'peak MB':>7} {'word errors':>11}")
            for (model, setting), engines in settings.items():
                for voice in voices:
                    for name in DICTATIONS:
                        wav = wavs[(voice, name)]
                        for engine, (_, weights, count) in engines.items():
                            key = (model, setting, voice, name, engine)
                            t = runs.times[key]
                            medians[key] = statistics.median(t)
                            errors[key] = word_errors(references[wav], runs.texts[key])
                            print(f"{model:<8} {setting:<12} {voice:<14} {name + ' (' + format(lengths[wav], '.1f') + ')':>10}"
                                  f"  {engine:<23} {count:>7} {runs.weights.get(engine, weights):<18} {medians[key]:8.3f} "
                                  f"{min(t):6.3f} {max(t):6.3f} {medians[key] / lengths[wav]:6.3f} "
                                  f"{runs.peak[key] / 1024:7.0f} {errors[key]:>5} of {len(words(references[wav])):<3}")

        ratios: dict[tuple, float] = {}
        phrase_errors, whole_errors = 0, 0
        if args.program:
            print(f"speech_bench: whole dictations through the program, pinned to CPUs {args.pinned_cpus}, "
                  f"{args.program_rounds} dictations each after one that loads the model; release to text; word "
                  "errors of the program (phrase by phrase, the worst of its dictations) and of the local engine "
                  "on the same audio whole")
            print(f"{'model':<8} {'speech':<14} {'dictation':>10} {'median ms':>9} {'min ms':>7} {'max ms':>7} "
                  f"{'word errors':>11} {'whole clip':>10}")
            for model, (ggml, _) in models.items():
                whole = Runs()
                for voice in voices:
                    for name in PROGRAM_DICTATIONS:
                        whole.run((voice, name), "local engine", pin + [args.engine_binary, "local", ggml, "1"],
                                  wavs[(voice, "program " + name)])
                program = program_dictation.Program(args.program, Path(ggml), args.pinned_cpus)
                try:
                    program.dictate(wavs[("espeak-ng", "program 5 s")])
                    for voice in voices:
                        release = {}
                        for name in PROGRAM_DICTATIONS:
                            wav = wavs[(voice, "program " + name)]
                            results = [program.dictate(wav) for _ in range(args.program_rounds)]
                            t = [seconds * 1000 for seconds, _ in results]
                            release[name] = statistics.median(t)
                            wrong, worst = max((word_errors(references[wav], text), text) for _, text in results)
                            at_once = word_errors(references[wav], whole.texts[(voice, name)])
                            phrase_errors, whole_errors = phrase_errors + wrong, whole_errors + at_once
                            print(f"{model:<8} {voice:<14} {name + ' (' + format(lengths[wav], '.1f') + ')':>10} "
                                  f"{release[name]:9.0f} {min(t):7.0f} {max(t):7.0f} "
                                  f"{wrong:>5} of {len(words(references[wav])):<3} {at_once:>10}")
                            if wrong:
                                print(f"{'':<8} heard: {worst}")
                        ratios[(model, voice)] = release["30 s"] / release["5 s"]
                        print(f"{model:<8} {voice:<14} {'30 s / 5 s':>10} {ratios[(model, voice)]:9.2f}")
                finally:
                    program.close()

    def target(label: str, ok: bool) -> None:
        print(f"  {'met' if ok else 'MISSED'}: {label}")

    def m(engine: str, name: str, setting: str = "best threads") -> float:
        return medians[("tiny.en", setting, "espeak-ng", name, engine)]

    local = "local engine"
    print("targets (times: tiny.en, espeak-ng, faster-whisper at its best thread count):")
    if medians:
        target("3 s: at most half of faster-whisper int8", m(local, "3 s") <= 0.5 * m("faster-whisper int8", "3 s"))
        target("10 s: at most 0.7 x faster-whisper int8", m(local, "10 s") <= 0.7 * m("faster-whisper int8", "10 s"))
        if ("tiny.en", "best threads", "espeak-ng", "3 s", "whisper.cpp defaults") in medians:
            target("3 s: at most a quarter of whisper.cpp defaults",
                   m(local, "3 s") <= 0.25 * m("whisper.cpp defaults", "3 s"))
            # Over the rows that have both.
            target("word errors no more than whisper.cpp defaults",
                   sum(v for k, v in errors.items() if k[4] == local and k[1] == "best threads") <=
                   sum(v for k, v in errors.items() if k[4] == "whisper.cpp defaults"))
        else:
            print(f"  not measured: whisper.cpp defaults, which need {LIBRARY_THREADS} CPUs")
    if ratios:
        target("word errors phrase by phrase no more than the same audio whole", phrase_errors <= whole_errors)
    for (model, voice), ratio in ratios.items():
        target(f"{model}, {voice}: release of the 30 s dictation at most {LONG_RATIO_MOST} x the 5 s one",
               ratio <= LONG_RATIO_MOST)
    return 0


if __name__ == "__main__":
    sys.exit(main())
