# Asks every top-level window whose title holds argv[1] to close, as a
# window manager's close button does (a WM_DELETE_WINDOW message): the
# flows' X server has no window manager, and WebDriver's own close skips
# what the window does on that button.
#   DISPLAY=:n python3 wm-close.py <title part>
import ctypes, ctypes.util, sys
x = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11"))
x.XOpenDisplay.restype = ctypes.c_void_p
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
d = x.XOpenDisplay(None)
if not d: sys.exit("no display")
root = x.XDefaultRootWindow(d)
x.XFlush.argtypes = [ctypes.c_void_p]
class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong), ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]
class XEvent(ctypes.Union):
    _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]
root_ret = ctypes.c_ulong(); parent = ctypes.c_ulong(); children = ctypes.POINTER(ctypes.c_ulong)(); n = ctypes.c_uint()
x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)), ctypes.POINTER(ctypes.c_uint)]
x.XQueryTree(d, root, ctypes.byref(root_ret), ctypes.byref(parent), ctypes.byref(children), ctypes.byref(n))
x.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(XEvent)]
protocols = x.XInternAtom(d, b"WM_PROTOCOLS", 0); delete = x.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
sent = 0
for i in range(n.value):
    w = children[i]; name = ctypes.c_char_p()
    if x.XFetchName(d, w, ctypes.byref(name)) and name.value and sys.argv[1].encode() in name.value:
        e = XEvent(); e.xclient.type = 33; e.xclient.window = w; e.xclient.message_type = protocols; e.xclient.format = 32
        e.xclient.l[0] = delete; e.xclient.l[1] = 0
        x.XSendEvent(d, w, 0, 0, ctypes.byref(e)); sent += 1
x.XFlush.argtypes = [ctypes.c_void_p]
x.XFlush(d)
print("sent", sent)
