"""The library's status codes and their texts, turned into Python exceptions."""

# The texts of the status table every library shares (iq_cuda_error_string gives the same).
STATUS_TEXT = {
    0: "ok",
    1: "unsupported dtype",
    2: "unsupported shape",
    3: "unsupported window size",
    4: "unknown pixel op",
    5: "invalid argument",
    6: "internal error",
    7: "no CUDA device",
}


def status_text(status):
    return STATUS_TEXT.get(status, "internal error")


def error_for_status(status, func, detail="", cuda_message=None):
    """The exception for a non-zero status: "func: <status text> (status n): detail", where detail
    names the offending argument. 1 -> TypeError; 2..5 -> ValueError; 6 (memory exhausted) ->
    MemoryError; a negative status (a CUDA runtime error, iq_cuda only) -> RuntimeError with the
    runtime's own text."""
    text = status_text(status) if status >= 0 else (cuda_message or f"CUDA runtime error {-status}")
    message = f"{func}: {text} (status {status})" + (f": {detail}" if detail else "")
    if status < 0:
        return RuntimeError(message)
    if status == 1:
        return TypeError(message)
    if status == 6:
        return MemoryError(message)
    return ValueError(message)


def raise_for_status(status, func, detail="", cuda_message=None):
    raise error_for_status(status, func, detail, cuda_message)
