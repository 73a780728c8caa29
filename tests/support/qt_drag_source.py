#!/usr/bin/env python3
"""A Qt 5 window that drags files out, as Qt file managers (Dolphin, PCManFM-Qt) do.

Usage: qt_drag_source.py X Y FILE...

Says the same as gtk_drag_source.py beside it: "ready" once the window is shown, "asked: TYPE"
for each type the drop side reads, "failed: no target" when a drag was not taken, and "ended" at
the end of every drag.
"""

import sys

from PyQt5.QtCore import QMimeData, Qt, QTimer, QUrl
from PyQt5.QtGui import QDrag
from PyQt5.QtWidgets import QApplication, QLabel


def say(text):
    print(text, flush=True)


class Files(QMimeData):
    """Files offered as Qt offers URLs, saying which type was read."""

    def retrieveData(self, mime_type, kind):
        say("asked: " + mime_type)
        return super().retrieveData(mime_type, kind)


class Source(QLabel):
    def __init__(self, paths):
        super().__init__("files")
        self.paths = paths
        self.pressed = None

    def mousePressEvent(self, event):
        self.pressed = event.pos()

    def mouseMoveEvent(self, event):
        if self.pressed is None or (event.pos() - self.pressed).manhattanLength() < QApplication.startDragDistance():
            return
        self.pressed = None
        data = Files()
        data.setUrls([QUrl.fromLocalFile(p) for p in self.paths])
        drag = QDrag(self)
        drag.setMimeData(data)
        action = drag.exec_(Qt.CopyAction | Qt.MoveAction, Qt.CopyAction)
        if action == Qt.IgnoreAction:
            say("failed: no target")
        say("ended")


def main():
    app = QApplication(sys.argv[:1])
    source = Source(sys.argv[3:])
    source.setWindowFlags(Qt.FramelessWindowHint)
    source.setAlignment(Qt.AlignCenter)
    source.resize(120, 120)
    source.move(int(sys.argv[1]), int(sys.argv[2]))
    source.show()
    QTimer.singleShot(300, lambda: say("ready"))
    app.exec_()


if __name__ == "__main__":
    main()
