"""orvane: talking-avatar video from speech, rendered on this machine."""
# A development build keeps the compiled modules in its own tree; let that
# tree, when it is on sys.path, serve the same package.
from pkgutil import extend_path

__path__ = extend_path(__path__, __name__)
