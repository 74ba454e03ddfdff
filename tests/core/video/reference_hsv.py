"""OpenCV's 8-bit HSV of packed BGR pixels read from a raw file: one line
"h s v" per pixel."""
import sys

import cv2
import numpy as np

px = np.frombuffer(open(sys.argv[1], "rb").read(), dtype=np.uint8).reshape(1, -1, 3)
for h, s, v in cv2.cvtColor(px, cv2.COLOR_BGR2HSV).reshape(-1, 3):
    print(int(h), int(s), int(v))
