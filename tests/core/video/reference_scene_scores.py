"""Content scores of a video's frames, as the scene detector defines them,
computed with OpenCV's HSV conversion and numpy: the frames are decoded by
ffmpeg to 320x180 BGR24 (area scaling), and each frame from the second on
scores the mean absolute change of hue, saturation and value against the
frame before it, divided by three. One score per line."""
import subprocess
import sys

import cv2
import numpy as np

video = sys.argv[1]
raw = subprocess.run(
    ["ffmpeg", "-nostdin", "-loglevel", "error", "-i", "file:" + video, "-map", "0:v:0",
     "-vf", "scale=320:180:flags=area", "-fps_mode", "passthrough", "-pix_fmt", "bgr24",
     "-f", "rawvideo", "pipe:1"],
    check=True, stdout=subprocess.PIPE).stdout
size = 320 * 180 * 3
frames = np.frombuffer(raw, dtype=np.uint8).reshape(-1, 180, 320, 3)
previous = None
for frame in frames:
    hsv = cv2.cvtColor(frame, cv2.COLOR_BGR2HSV).astype(np.int32)
    if previous is not None:
        delta = np.abs(hsv - previous).reshape(-1, 3).mean(axis=0)
        print(repr(float(delta.sum() / 3.0)))
    previous = hsv
