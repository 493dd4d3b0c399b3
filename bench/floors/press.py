# presswatch's loop as a user would write it in Python: poll for the
# priority condition, then rewind and read the level.
import select

PATH = "/sys/class/gpio/gpio30/value"

with open(PATH, "rb", buffering=0) as value:
    waiter = select.poll()
    waiter.register(value, select.POLLPRI)
    while True:
        for _, events in waiter.poll():
            if events & select.POLLPRI:
                value.seek(0)
                if value.read(1) == b"1":
                    print("Button is pressed", flush=True)
