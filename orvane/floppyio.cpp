// SPDX-License-Identifier: LGPL-3.0-or-later
#include "orvane/floppyio.h"

#include <algorithm>
#include <vector>

#include "lib/time_util.h"

namespace FloppyIONS {

namespace {

constexpr double kPollInterval = 0.25;  // seconds between control-byte reads
constexpr int kSyncTimeout = 5;          // seconds

// Without trunc, in | out opens only a file that already exists; with trunc a missing file is
// created and an existing one emptied.
const std::ios_base::openmode kOpenKeep =
    std::ios_base::in | std::ios_base::out | std::ios_base::binary;
const std::ios_base::openmode kOpenTruncate = kOpenKeep | std::ios_base::trunc;

}  // namespace

FloppyIOException::FloppyIOException() { set(0, ""); }

FloppyIOException::FloppyIOException(int code, const std::string& message) {
  set(code, message);
}

FloppyIOException::~FloppyIOException() noexcept = default;

const char* FloppyIOException::what() const noexcept {
  return whatText.c_str();
}

FloppyIOException& FloppyIOException::set(int code,
                                          const std::string& message) {
  this->code = code;
  this->message = message;
  whatText = message + ". Error code = " + std::to_string(code);
  return *this;
}

FloppyIO::FloppyIO(const char* filename, int flags)
    : inputOffset(0),
      inputSize(kAreaSize),
      outputOffset(0),
      outputSize(kAreaSize),
      inputSyncOffset(0),
      outputSyncOffset(0),
      syncMode((flags & F_SYNCMODE) != 0),
      syncTimeout(kSyncTimeout),
      lastError(0),
      throwErrors((flags & F_THROW) != 0),
      stream(new std::fstream),
      imageSize(kImageSize) {
  // The layout is fixed whatever becomes of the file.
  if (flags & F_GUESTSIDE) {
    // The two sides must mirror each other: the guest reads at 0 with control byte 28670 and
    // writes at 14335 with control byte 28671, and the host does the reverse.
    inputOffset = kAreaAOffset;
    inputSyncOffset = kControlAOffset;
    outputOffset = kAreaBOffset;
    outputSyncOffset = kControlBOffset;
  } else {
    inputOffset = kAreaBOffset;
    inputSyncOffset = kControlBOffset;
    outputOffset = kAreaAOffset;
    outputSyncOffset = kControlAOffset;
  }

  // The stream is not asked to throw: with F_THROW its failures become
  // FloppyIOExceptions through setError, so that callers see one kind of
  // exception carrying the channel's codes.
  bool fresh = false;  // the file was created or truncated
  if (filename == nullptr) {
    setError(kErrCreate, "Error while creating floppy I/O file!");
    return;
  }
  // An existing image keeps its contents only with F_NOCREATE and F_KEEPDATA together: F_NOCREATE
  // alone avoids the truncation, but the closing reset() still zeroes the image.
  if (flags & F_NOCREATE) {
    stream->open(filename, kOpenKeep);
    if (!stream->is_open()) {
      stream->clear();
      stream->open(filename, kOpenTruncate);
      if (!stream->is_open()) {
        setError(kErrCreate,
                 "Error while creating floppy I/O file, because it wasn't "
                 "found even though F_NOCREATE was specified!");
        return;
      }
      fresh = true;
    }
  } else {
    stream->open(filename, kOpenTruncate);
    if (!stream->is_open()) {
      setError(kErrCreate, "Error while creating floppy I/O file!");
      return;
    }
    fresh = true;
  }

  // A created or truncated file is always given its full zeroed size: an
  // empty image would make every later read fail.
  if (fresh || !(flags & F_KEEPDATA)) reset();
}

FloppyIO::~FloppyIO() {
  if (stream && stream->is_open()) stream->close();
}

bool FloppyIO::stream_failed() const { return !stream || stream->fail(); }

bool FloppyIO::ready() {
  return lastError == 0 && stream && stream->is_open() && !stream->fail();
}

void FloppyIO::reset() {
  if (!ready()) {
    setError(kErrNotReady, "Stream is not ready!");
    return;
  }
  std::vector<char> zeros(imageSize, 0);
  stream->seekp(0);
  stream->write(zeros.data(), zeros.size());
  stream->flush();
  if (stream_failed()) {
    setError(kErrStream, "I/O Stream reported no-good state while sending!");
  }
}

void FloppyIO::clear() {
  // The file is not reopened here, so after a failed open ready() stays false even once the error
  // is forgotten.
  lastError = 0;
  errorText.clear();
  if (stream) stream->clear();
}

int FloppyIO::send(std::string text) {
  if (!ready()) return setError(kErrNotReady, "Stream is not ready!");

  std::vector<char> area(outputSize, 0);
  // At most 14334 of the 14335 bytes are used, so the area always ends in a zero for the reader to
  // stop at: a text of 20000 bytes is cut and 14334 is returned.
  int n = static_cast<int>(
      std::min(text.size(), static_cast<size_t>(outputSize - 1)));
  std::copy(text.begin(), text.begin() + n, area.begin());

  stream->seekp(outputOffset);
  stream->write(area.data(), area.size());
  if (stream_failed()) {
    return setError(kErrStream,
                    "I/O Stream reported no-good state while sending!");
  }

  // The seek writes the area out before the control byte goes, so the peer
  // never sees a raised byte over a half-written message.
  const char raised = 1;
  stream->seekp(outputSyncOffset);
  stream->write(&raised, 1);
  stream->flush();
  if (stream_failed()) {
    return setError(kErrStream,
                    "I/O Stream reported no-good state while sending!");
  }

  if (syncMode) {
    int rc = waitForSync(outputSyncOffset, 0, syncTimeout);
    // The message is already in the file by now; after a timeout it and the raised byte stay
    // there, and the peer may still pick them up.
    if (rc < 0) return rc;
  }
  return n;
}

int FloppyIO::receive(std::string* text) {
  if (!ready()) return setError(kErrNotReady, "Stream is not ready!");

  if (syncMode) {
    int rc = waitForSync(inputSyncOffset, 1, syncTimeout);
    if (rc < 0) return rc;
  }
  if (stream_failed()) {
    return setError(kErrStream,
                    "I/O Stream reported no-good state while receiving!");
  }

  std::vector<char> area(inputSize, 0);
  stream->seekg(inputOffset);
  stream->read(area.data(), area.size());
  if (stream_failed()) {
    // A short image: do not pass off stale or missing bytes as a message.
    return setError(kErrStream,
                    "I/O Stream reported no-good state while receiving!");
  }

  // Cleared only after the area has been copied: a peer in sync mode takes the zero as leave to go
  // on, and its next send overwrites the area.
  const char cleared = 0;
  stream->seekp(inputSyncOffset);
  stream->write(&cleared, 1);
  stream->flush();
  if (stream_failed()) {
    return setError(kErrStream,
                    "I/O Stream reported no-good state while receiving!");
  }

  auto end = std::find(area.begin(), area.end(), '\0');
  std::string got(area.begin(), end);
  int n = static_cast<int>(got.size());
  if (text) *text = std::move(got);
  return n;
}

std::string FloppyIO::receive() {
  static std::string last;
  std::string got;
  if (receive(&got) >= 0) last = got;
  return last;
}

int FloppyIO::waitForSync(int offset, char value, int timeout) {
  double deadline = dtime() + timeout;
  for (;;) {
    // With a timeout of 5 the wait ends on the first pass that starts more than 5 seconds after
    // entry; with 0 only a match or a stream failure ends it.
    if (timeout != 0 && dtime() > deadline) {
      return setError(kErrTimeout, "Timed-out while waiting for sync!");
    }
    if (stream_failed()) {
      return setError(kErrStream,
                      "I/O Stream reported no-good state while waiting for "
                      "sync!");
    }
    char c = 0;
    stream->seekg(offset);
    stream->read(&c, 1);
    // A failed read is not reported at once: the fail state stays set, and the next pass returns
    // the error from the check at its top, unless the deadline has passed first.
    if (!stream_failed() && static_cast<unsigned char>(c) ==
                                static_cast<unsigned char>(value)) {
      return 0;
    }
    tavri_sleep(kPollInterval);
  }
}

int FloppyIO::setError(int code, std::string message) {
  lastError = code;
  // Earlier causes are kept inside: a send after a timeout leaves "Stream is not ready! (Timed-out
  // while waiting for sync!)" with lastError -4. Both fields are set before the throw, so a caller
  // that catches the exception can still read them.
  if (errorText.empty()) {
    errorText = message;
  } else {
    errorText = message + " (" + errorText + ")";
  }
  if (throwErrors) throw FloppyIOException(code, message);
  return code;
}

}  // namespace FloppyIONS
