#pragma once
// The two ends of a channel named without their definitions, for a header that declares functions taking
// or returning them or holds one behind a pointer. Making, sending or receiving needs
// common/async/channel.h.

namespace tarvo::async {

template <class T>
class Sender;
template <class T>
class Receiver;

}  // namespace tarvo::async
