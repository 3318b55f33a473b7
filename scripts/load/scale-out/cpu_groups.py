"""The CPUs of a Linux CPU list (as /proc/PID/status's Cpus_allowed_list
writes it: "0-4,7,9-11") in three equal groups, in order, one for each
instance of the scale-out run. Prints the number of CPUs, then each group as
taskset -c reads it ("-" for an empty one). CPUs left over when the count
does not divide by three go unused: the instances get the same share.

  python3 cpu_groups.py LIST
"""
import sys


def cpusOf(text):
    cpus = []
    for part in text.strip().split(","):
        first, _, last = part.partition("-")
        cpus += range(int(first), int(last or first) + 1)
    return cpus


def ranges(group):
    spans, start = [], 0
    for i in range(1, len(group) + 1):
        if i == len(group) or group[i] != group[i - 1] + 1:
            first, last = group[start], group[i - 1]
            spans.append(str(first) if first == last else f"{first}-{last}")
            start = i
    return ",".join(spans) or "-"


if __name__ == "__main__":
    cpus = cpusOf(sys.argv[1])
    third = len(cpus) // 3
    print(len(cpus), *(ranges(cpus[i * third:(i + 1) * third]) for i in range(3)))
