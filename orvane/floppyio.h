// SPDX-License-Identifier: LGPL-3.0-or-later
// A message channel between the host and the guest over a floppy image.
//
// Both sides open the same 28672-byte image file: the host writes area A
// and reads area B, the guest the other way round. A side raises the
// control byte of the area it wrote; the reader clears it once it has read
// the message. The layout is described in doc/floppy_layout.md.
//
// Errors are sticky: after one, ready() is false and every send, receive
// and reset fails with -4 until clear(). Codes are the channel's own (not
// the library's error numbers). With F_THROW every error leaves through a
// FloppyIOException instead of a result.
//
// Not thread-safe: one thread uses the channel. The peer (the VM) is kept
// in step only by the control bytes; there is no file locking.
#ifndef ORVANE_FLOPPYIO_H_
#define ORVANE_FLOPPYIO_H_

#include <exception>
#include <fstream>
#include <memory>
#include <string>

namespace FloppyIONS {

// Construction flags, or-ed together.
constexpr int F_KEEPDATA = 1;   // do not zero-fill the image after opening
constexpr int F_NOCREATE = 2;   // open an existing image without truncating
constexpr int F_SYNCMODE = 4;   // send/receive wait for the peer
constexpr int F_THROW = 8;      // errors throw FloppyIOException
constexpr int F_GUESTSIDE = 16; // the guest's roles: read A, write B

// Image layout.
constexpr int kImageSize = 28672;             // 0x7000
constexpr int kAreaSize = 14335;              // 0x37FF, per direction
constexpr int kAreaAOffset = 0;               // host -> guest
constexpr int kAreaBOffset = kAreaSize;       // guest -> host
constexpr int kControlAOffset = 2 * kAreaSize;     // 28670
constexpr int kControlBOffset = 2 * kAreaSize + 1; // 28671

// Error codes.
constexpr int kErrStream = -1;    // the file stream failed
constexpr int kErrTimeout = -2;   // the peer did not answer in time
constexpr int kErrCreate = -3;    // the image could not be opened or created
constexpr int kErrNotReady = -4;  // an earlier error has not been cleared

class FloppyIOException : public std::exception {
 public:
  int code;              // channel error code
  std::string message;   // the error's message
  std::string whatText;  // message + ". Error code = " + code

  // Code 0, empty message.
  FloppyIOException();
  FloppyIOException(int code, const std::string& message);
  ~FloppyIOException() noexcept override;
  const char* what() const noexcept override;

  // Re-initialises the object and returns it.
  FloppyIOException& set(int code, const std::string& message);
};

class FloppyIO {
 public:
  // Opens `filename` for reading and writing. Without F_NOCREATE the file is
  // created or truncated; with it an existing file is opened as it is and a
  // missing one created. A new or truncated image is zero-filled (unless
  // F_KEEPDATA applies to an existing file). Check ready() afterwards; on
  // failure lastError and errorText tell why.
  FloppyIO(const char* filename, int flags);
  virtual ~FloppyIO();
  FloppyIO(const FloppyIO&) = delete;
  FloppyIO& operator=(const FloppyIO&) = delete;

  // Writes `text` (cut to kAreaSize - 1 bytes, zero-padded) into the output
  // area and raises its control byte. In sync mode then waits until the peer
  // has cleared it. Returns the number of bytes placed, or an error code.
  int send(std::string text);

  // Reads the input area up to its first zero byte into `*text` and clears
  // the area's control byte. In sync mode first waits until the control
  // byte is raised. Without sync mode the area is read whatever its control
  // byte says. Returns the text's length, or an error code.
  int receive(std::string* text);

  // As above, without error reporting: after a failed receive the result is
  // the text of the last successful one (empty if none). Not reentrant.
  std::string receive();

  // True when no error is pending and the image is open and usable.
  bool ready();

  // Zero-fills the whole image, control bytes included.
  void reset();

  // Forgets the pending error and the stream's error state.
  void clear();

  // Waits, polling every 0.25 s, until the byte at `offset` equals `value`.
  // 0 when it does; -2 after `timeout` seconds (0: no limit); -1 when the
  // stream fails.
  int waitForSync(int offset, char value, int timeout);

  // Records an error: lastError = code; errorText = message, followed by the
  // earlier text in parentheses if there was one. Throws a
  // FloppyIOException(code, message) when throwErrors, else returns code.
  int setError(int code, std::string message);

  int inputOffset;       // area this side reads
  int inputSize;         // kAreaSize
  int outputOffset;      // area this side writes
  int outputSize;        // kAreaSize
  int inputSyncOffset;   // control byte of the input area
  int outputSyncOffset;  // control byte of the output area
  bool syncMode;         // send/receive wait for the peer
  int syncTimeout;       // seconds, limit of every wait
  int lastError;         // 0 when no error is pending
  std::string errorText; // accumulated error text, newest first
  bool throwErrors;      // errors are thrown
  std::unique_ptr<std::fstream> stream;  // the image file
  int imageSize;         // kImageSize

 private:
  // True when the stream has a fail or bad state (or is missing).
  bool stream_failed() const;
};

}  // namespace FloppyIONS

#endif  // ORVANE_FLOPPYIO_H_
