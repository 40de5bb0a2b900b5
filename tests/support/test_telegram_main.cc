// tarvo_test_telegram: the loopback Telegram Bot API fixture as a program of its own, for end-to-end tests
// that run the real server binary against it (the browser tests of web/, tries by hand). It answers the
// bot token given as its first argument (default "123456:TEST-token"), prints its base URL on the first
// line of standard output and runs until SIGTERM or SIGINT.
//   GET /_control/push_text?user=<id>&text=<text>&name=<first name>  queues a private text message
//   GET /_control/calls?method=<method>  the bodies of that method's calls so far, as a JSON array
//   GET /_control/ignore_offset?on=1     getUpdates serves every queued update whatever the offset
#include <csignal>
#include <cstdio>
#include <string>

#include <pthread.h>

#include "support/im/telegram_bot_fixture.h"

int main(int argc, char** argv) {
  // The fixture's threads inherit the mask, so only sigwait below sees the stop signals.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  tarvo::test::TelegramBotFixture fixture(argc > 1 ? std::string(argv[1]) : std::string("123456:TEST-token"));
  std::printf("%s\n", fixture.base_url().c_str());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}
