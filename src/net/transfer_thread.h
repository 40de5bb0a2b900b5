#pragma once
// Whether the caller is the transfer engine's own thread (the one that drives every HttpClient's
// exchanges), for code that must never wait for that thread on it.
namespace tarvo::net::detail {

bool on_transfer_thread();

}  // namespace tarvo::net::detail
