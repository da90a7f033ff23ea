"""faster-whisper as one engine of the speech benchmark, run by the benchmark's
virtual environment with the same protocol as speech_bench_engine:
    faster_whisper_engine.py int8|float32 CT2_MODEL_DIR THREADS ROUNDS WAV...
Greedy decoding (one beam), English, no voice-activity filter."""

import json
import resource
import sys
import time
import wave

import numpy
from faster_whisper import WhisperModel


def read_wav(path):
    with wave.open(path, "rb") as w:
        if w.getframerate() != 16000 or w.getnchannels() != 1 or w.getsampwidth() != 2:
            sys.exit(f"{path} is not 16 kHz mono 16-bit speech")
        return numpy.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(numpy.float32) / 32768.0


def main():
    compute_type, model_dir, threads, rounds, wavs = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5:]
    model = WhisperModel(model_dir, device="cpu", compute_type=compute_type, cpu_threads=threads)

    def recognise(audio):
        segments, _ = model.transcribe(audio, language="en", beam_size=1, best_of=1, vad_filter=False,
                                       condition_on_previous_text=False, without_timestamps=True)
        return "".join(s.text for s in segments)

    for path in wavs:
        audio = read_wav(path)
        text = recognise(audio)
        seconds = []
        for _ in range(rounds):
            start = time.perf_counter()
            text = recognise(audio)
            seconds.append(time.perf_counter() - start)
        print(json.dumps({"wav": path, "seconds": seconds, "text": text}), flush=True)
    print(json.dumps({"peak_rss_kb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}), flush=True)


if __name__ == "__main__":
    main()
