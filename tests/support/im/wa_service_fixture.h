#pragma once
// The WhatsApp service as the stand-in client's framing knows it, on a loopback TLS WebSocket (127.0.0.1,
// a port the system picks, the test CA's server certificate): one JSON command or event per binary message.
// Each connection is served by a script chosen for it: drop the socket at once, answer in another framing,
// or pair (a QR code, then pair success and connected) and acknowledge sends and edits. A client whose hello
// names a paired account resumes its saved session instead: connected at once, no QR code. pair_then_drop
// closes the socket right after connected, as a service going away mid-session. With hold_pairing the pair
// success waits until release_pairing(), so a page can show the QR code first; push() sends the connected
// client a frame of the test's (a message, a logout). A blocked chat has every send and edit to it answered
// with the service's error (kWaChatForbiddenError), as the platform refuses a sender the chat does not let
// in. What the client sent is kept for the test; message ids are unique over every connection and always the
// service's own (an id a send names is not taken). An edit of an id the service never gave is refused
// (kWaMessageNotFoundError) and kept as a foreign edit.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/test_tls.h"

namespace tarvo::test {

// The service's answer to a send or an edit the chat refuses.
inline constexpr const char* kWaNotLoggedInError = "not logged in";
// The service's answer to an edit of a message id it never took.
inline constexpr const char* kWaMessageNotFoundError = "message not found";
// The service's answer to a sender going too fast, and to an account it lets send nothing.
inline constexpr const char* kWaRateOverlimitError = "rate-overlimit";
inline constexpr const char* kWaNotAuthorizedError = "not-authorized";
inline constexpr const char* kWaChatForbiddenError =
    "forbidden: this chat does not accept messages from the account (403)";

class WaServiceFixture {
 public:
  enum class Script { drop, garbage, pair, pair_then_drop };

  WaServiceFixture(TestCertificates certs, std::vector<Script> scripts, Script then = Script::pair);
  ~WaServiceFixture();
  WaServiceFixture(const WaServiceFixture&) = delete;
  WaServiceFixture& operator=(const WaServiceFixture&) = delete;

  // The next pairings show their QR code and wait for release_pairing() (or the fixture's end).
  void hold_pairing();
  void release_pairing();
  // The next connections that resume a saved session wait for release_resumes() before they are logged in
  // (their sends and edits answered with kWaNotLoggedInError meanwhile), as a service slow to resume a login.
  void hold_resumes();
  void release_resumes();
  // While down, every new connection is shut before its TLS handshake, as a service out of reach.
  void set_down(bool down);
  // How many connections were shut that way.
  int unreachable_attempts() const;
  // Shuts the connection being served down, as a service that went away.
  void drop_connection();
  // Sends and edits to the chat (its JID) are refused from now on, or taken again.
  void block_chat(const std::string& jid, bool blocked);
  // The account logs out, as when it was unlinked from the phone: the connected session is told so and
  // closed, and the next pairing waits for release_pairing(). An unpaired connection's sends and edits are
  // answered with kWaNotLoggedInError.
  bool log_out();
  // Sends one frame (a message, a logout...) on the connected session; false when none is connected.
  bool push(const std::string& frame);
  // The next send holding `text` is taken (its chat shows it) but not acknowledged until release_acks(), as
  // a service that has the message and has not answered yet.
  void hold_ack_of(const std::string& text);
  void release_acks();
  int acks_held() const;
  // Once the first bytes of a send holding `text` have come (its last byte may still be on its way), nothing
  // more is read from the connection until release_reading(), as a service slow to read.
  void hold_reading_at(const std::string& text);
  bool reading_held() const;
  void release_reading();

  std::uint16_t port() const;
  // "wss://localhost:<port>/ws/chat"
  std::string url() const;
  int connections() const;
  // How many QR codes the fixture has shown, over every connection.
  int qr_codes() const;
  // The client's frames, in order, over every connection.
  std::vector<std::string> frames() const;
  // What the chat (its JID) shows: the text messages the fixture took, in order, each with its edits applied.
  std::vector<std::string> chat_texts(const std::string& jid) const;
  // The client's frames that the fixture answered with kWaChatForbiddenError or a scripted error.
  std::vector<std::string> refused_frames() const;
  // The next sends and edits are answered with these errors, one each in order (the service's own words:
  // kWaRateOverlimitError, kWaNotAuthorizedError), before any is taken again.
  void answer_next(std::vector<std::string> errors);
  // Edits that named a message id the service never gave.
  std::vector<std::string> foreign_edits() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvo::test
