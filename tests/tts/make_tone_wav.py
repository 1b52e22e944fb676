#!/usr/bin/python3
# Writes a 16-bit PCM WAV of a sine tone, the input lame turns into the audio thread's MP3
# fixtures: make_tone_wav.py OUT FREQUENCY RATE CHANNELS SECONDS
import math
import struct
import sys
import wave

out, frequency, rate, channels, seconds = sys.argv[1], float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
frames = bytearray()
for i in range(int(rate * seconds)):
    sample = int(0.5 * 32767 * math.sin(2 * math.pi * frequency * i / rate))
    frames += struct.pack("<h", sample) * channels
with wave.open(out, "wb") as wav:
    wav.setnchannels(channels)
    wav.setsampwidth(2)
    wav.setframerate(rate)
    wav.writeframes(bytes(frames))
