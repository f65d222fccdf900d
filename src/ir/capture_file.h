#ifndef MIBBET_IR_CAPTURE_FILE_H
#define MIBBET_IR_CAPTURE_FILE_H

// A regular file as a transmission's target: a capture of the frames.
// Each returns 0 or the errno of what failed.

// A regular file receives the frames as a capture only when it is empty or
// holds nothing but whole frames, each one of the sixteen (an earlier
// capture); any other regular file holds someone's data and gets EEXIST.
// Devices, FIFOs and sockets always pass. path is the name fd was opened
// by, read again (without touching its access time where the system
// allows) since fd is write-only.
int irCheckCaptureTarget(int fd, const char* path);

// Where a capture's frames go: the first transmission of a run starts the
// file over, each one after it adds to its end, so that the file holds the
// whole run in order. A device is left as it is.
int irPositionCapture(int fd, bool startOver);

// After a write that failed part-way (a full disk), a capture is cut back
// to its last whole frame, so that it stays one. A device is left alone.
void irCutCaptureToWholeFrames(int fd);

#endif
