"""The system-call filter of a call's worker: kernel state that outlives a call, kernel code
meant for privileged users, and the kernel's riskiest interfaces stay out of its reach.

- the kernel keyrings: ``add_key``, ``keyctl`` and ``request_key`` fail with EPERM (a key
  would outlive the call, in the keyring of a uid that the next call of the slot gets);
- new user namespaces: ``unshare`` and ``clone`` with CLONE_NEWUSER fail with EPERM;
  ``clone3``, whose flags a filter cannot read, fails with ENOSYS, and the C library falls
  back to ``clone``;
- interfaces that no Python, numpy, pandas or scikit-learn code of a call needs and whose
  kernel code is a frequent source of privilege escalations fail with ENOSYS, as if the
  kernel had none, whatever the host's settings allow: io_uring (``io_uring_setup``,
  ``io_uring_enter``, ``io_uring_register``), ``userfaultfd``, ``bpf``,
  ``perf_event_open``, and tracing (``ptrace``, ``process_vm_readv``,
  ``process_vm_writev``);
- a system call through another architecture's table (the 32-bit and x32 entries of x86-64)
  fails with ENOSYS: the numbers above are those of the machine's own table.

A classic BPF program, installed with prctl once the worker has no_new_privs; it holds for
the worker and every process it starts.
"""
import ctypes
import errno
import platform
import struct

# the families that fail with ENOSYS
ABSENT = ("io_uring_setup", "io_uring_enter", "io_uring_register", "userfaultfd", "bpf",
          "perf_event_open", "ptrace", "process_vm_readv", "process_vm_writev")

# the machine's architecture word and system-call numbers; a number from this bit up is an
# x32 call on x86-64
_ARCHES = {
    "x86_64": (0xc000003e, {"add_key": 248, "request_key": 249, "keyctl": 250, "unshare": 272,
                            "clone": 56, "clone3": 435, "io_uring_setup": 425,
                            "io_uring_enter": 426, "io_uring_register": 427,
                            "userfaultfd": 323, "bpf": 321, "perf_event_open": 298,
                            "ptrace": 101, "process_vm_readv": 310, "process_vm_writev": 311},
               0x40000000),
    "aarch64": (0xc00000b7, {"add_key": 217, "request_key": 218, "keyctl": 219, "unshare": 97,
                             "clone": 220, "clone3": 435, "io_uring_setup": 425,
                             "io_uring_enter": 426, "io_uring_register": 427,
                             "userfaultfd": 282, "bpf": 280, "perf_event_open": 241,
                             "ptrace": 117, "process_vm_readv": 270,
                             "process_vm_writev": 271}, None),
}

CLONE_NEWUSER = 0x10000000
_LD, _JEQ, _JGE, _JSET, _RET = 0x20, 0x15, 0x35, 0x45, 0x06      # BPF_ABS loads, BPF_K
_NR, _ARCH, _ARG0 = 0, 4, 16          # offsets in struct seccomp_data (arg0: its low word)
_ALLOW = 0x7fff0000
_ERRNO = 0x00050000
_PR_SET_SECCOMP = 22
_SECCOMP_MODE_FILTER = 2


def program(machine=None):
    """The filter's instructions (packed struct sock_filter), or None where the machine's
    system-call table is not known here."""
    arch = _ARCHES.get(machine or platform.machine())
    if arch is None:
        return None
    word, nr, x32 = arch
    # (code, k, jump if true, jump if false): jumps name a label or go on (None)
    code = [(_LD, _ARCH, None, None), (_JEQ, word, None, "nosys"), (_LD, _NR, None, None)]
    if x32 is not None:
        code.append((_JGE, x32, "nosys", None))
    code += [(_JEQ, nr[n], "eperm", None) for n in ("add_key", "keyctl", "request_key")]
    code += [(_JEQ, nr[n], "nosys", None) for n in ("clone3",) + ABSENT]
    code += [(_JEQ, nr["unshare"], "flags", None), (_JEQ, nr["clone"], "flags", None),
             (_RET, _ALLOW, None, None),
             "flags", (_LD, _ARG0, None, None), (_JSET, CLONE_NEWUSER, "eperm", None),
             (_RET, _ALLOW, None, None),
             "eperm", (_RET, _ERRNO | errno.EPERM, None, None),
             "nosys", (_RET, _ERRNO | errno.ENOSYS, None, None)]
    labels, steps = {}, []
    for step in code:
        if isinstance(step, str):
            labels[step] = len(steps)
        else:
            steps.append(step)

    def jump(at, to):
        return 0 if to is None else labels[to] - at - 1
    return b"".join(struct.pack("=HBBI", c, jump(i, t), jump(i, f), k)
                    for i, (c, k, t, f) in enumerate(steps))


class _Prog(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]


def install(code):
    """Installs the filter ``code`` (from ``program``) on the calling process; no_new_privs
    must be set (or the caller privileged)."""
    buf = ctypes.create_string_buffer(code, len(code))
    prog = _Prog(len(code) // 8, ctypes.addressof(buf))
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(ctypes.c_int(_PR_SET_SECCOMP), ctypes.c_ulong(_SECCOMP_MODE_FILTER),
                  ctypes.c_void_p(ctypes.addressof(prog)), ctypes.c_ulong(0),
                  ctypes.c_ulong(0)) != 0:
        err = ctypes.get_errno()
        raise OSError(err, "seccomp filter: %s" % errno.errorcode.get(err, err))
