"""Reading the admin listener's Prometheus exposition."""


def samples(text):
    """{'name{labels}': value} of an exposition, comments left out."""
    out = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            key, _, value = line.rpartition(" ")
            out[key] = float(value)
    return out
