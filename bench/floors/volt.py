# voltprobe's loop as a user would write it in Python.
import time

PATH = "/sys/bus/iio/devices/iio:device0/in_voltage0_raw"

while True:
    try:
        with open(PATH) as attribute:
            raw = int(attribute.readline())
        print(f"{raw / 4096 * 1.8:.2g} V", flush=True)
    except (OSError, ValueError):
        pass
    time.sleep(0.5)
