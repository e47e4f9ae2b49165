#include "server/response_writer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <span>
#include <vector>

#include "base/text.hpp"
#include "http/sniff.hpp"

namespace qnet {

namespace {
// A reply body written before its head is kept up to this size for the connection's next reply.
constexpr std::size_t kKeptBody = 16 << 10;
// Bytes written before the head goes out are held up to this many.
constexpr std::size_t kHeadThreshold = 2048;
// The most of a body's start that a type is guessed from.
constexpr std::size_t kSniffLen = 512;
} // namespace

bool bodyAllowedForStatus(int status) {
  return !((status >= 100 && status <= 199) || status == 204 || status == 304);
}

Frame frameReply(const FrameInput &in, Headers &headers, std::string &extra) {
  Frame f;
  const bool is11 = in.version >= 11;
  f.bodyAllowed = bodyAllowedForStatus(in.status);
  f.keepAlive = in.keepAlive;
  if (const std::string *c = headers.get("Connection"); c && hasToken(*c, "close"))
    f.keepAlive = false;
  if (!headers.has("Date")) {
    extra += "Date: ";
    extra += in.date;
    extra += "\r\n";
  }

  if (!f.bodyAllowed) {
    // A reply that cannot carry a body says nothing of one; 304 not even its type.
    headers.remove("Content-Length");
    headers.remove("Transfer-Encoding");
    if (in.status == 304) headers.remove("Content-Type");
  } else {
    if (const std::string *cl = headers.get("Content-Length")) {
      if (auto v = parseInt64(*cl); v && *v >= 0) f.length = static_cast<std::uint64_t>(*v);
    }
    const std::string *te = headers.get("Transfer-Encoding");
    const bool hasTE = te && !te->empty();
    if (!f.length && !hasTE) {
      if (in.final && (!in.head || !in.body.empty())) {
        extra += "Content-Length: ";
        extra += std::to_string(in.body.size());
        extra += "\r\n";
        f.length = in.body.size();
      } else if (!in.final) {
        if (is11)
          f.chunked = !in.head;
        else
          f.closeDelimited = true;
      }
    }
    // The type is guessed only for a body as it stands: not when it is encoded.
    const std::string *ce = headers.get("Content-Encoding");
    if (!in.body.empty() && !headers.has("Content-Type") && !(ce && !ce->empty()) && !hasTE)
      extra += "Content-Type: " + sniffContentType(in.body) + "\r\n";
  }
  if (f.closeDelimited || (in.head && !in.final && !f.length)) f.keepAlive = false;
  if (!f.keepAlive) {
    if (is11) {
      headers.remove("Connection");
      extra += "Connection: close\r\n";
    }
  } else if (!is11 && !headers.has("Connection")) {
    extra += "Connection: keep-alive\r\n";
  }
  if (f.chunked) extra += "Transfer-Encoding: chunked\r\n";
  return f;
}

ResponseWriter::ResponseWriter(ReplySink &sink, const Request &req)
    : sink_(sink), req_(req), headers_(sink.storage().headers), buffer_(sink.storage().body) {
  headers_.clear();
  buffer_.clear();
  isHead_ = req.method == "HEAD";
  const std::string *connHeader = req.headers.get("Connection");
  if (req.version >= 11)
    keepAlive_ = !(connHeader && hasToken(*connHeader, "close"));
  else
    keepAlive_ = connHeader && hasToken(*connHeader, "keep-alive");
}

void ResponseWriter::writeHeader(int status) {
  if (status_ != 0) return;
  status_ = status;
  bodyAllowed_ = bodyAllowedForStatus(status);
}

asio::awaitable<bool> ResponseWriter::sendRaw(std::string_view a, std::string_view b,
                                              std::string_view c) {
  if (failed_) co_return false;
  const auto ec = co_await sink_.write({asio::buffer(a), asio::buffer(b), asio::buffer(c)});
  if (ec) {
    failed_ = true;
    writeError_ = "write: " + errorText(ec);
  }
  co_return !ec;
}

asio::awaitable<bool> ResponseWriter::sendHead(bool final, std::string_view more) {
  headSent_ = true;
  if (status_ == 0) writeHeader(200);
  if (co_await sink_.beforeHead()) keepAlive_ = false;
  // The framing decides first (it may remove handler headers); its own lines go out after the
  // handler's. They are composed in a scratch text of this thread: nothing suspends before they
  // are copied into the head.
  thread_local std::string extra;
  extra.clear();
  // The type is guessed from the body's start, which may lie partly in `more`.
  std::string_view start = buffer_;
  std::string joined;
  if (!more.empty()) {
    if (buffer_.empty()) {
      start = more;
    } else if (buffer_.size() < kSniffLen) {
      joined = buffer_;
      joined.append(more.substr(0, kSniffLen - buffer_.size()));
      start = joined;
    }
  }
  const Frame f = frameReply({status_, isHead_, req_.version, keepAlive_, final, start, httpDate()},
                             headers_, extra);
  keepAlive_ = f.keepAlive;
  chunked_ = f.chunked;
  declaredLength_ = f.length;

  std::string &head = sink_.storage().head;
  head.clear();
  head += req_.version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  if (status_ >= 0 && status_ <= 999) { // three digits, as the status line has them
    head.push_back(static_cast<char>('0' + status_ / 100));
    head.push_back(static_cast<char>('0' + status_ / 10 % 10));
    head.push_back(static_cast<char>('0' + status_ % 10));
  } else {
    head += std::to_string(status_);
  }
  head.push_back(' ');
  if (const auto text = statusText(status_); !text.empty()) {
    head += text;
  } else {
    head += "status code ";
    head += std::to_string(status_);
  }
  head += "\r\n";
  // Handler headers in name order, as many servers write them; then the server's own.
  std::array<const Headers::Field *, 16> few{};
  std::vector<const Headers::Field *> many;
  std::span<const Headers::Field *> sorted;
  if (headers_.size() <= few.size()) {
    sorted = std::span(few.data(), headers_.size());
  } else {
    many.resize(headers_.size());
    sorted = many;
  }
  std::size_t k = 0;
  for (const auto &field : headers_)
    sorted[k++] = &field;
  smallStableSort(sorted.begin(), sorted.end(),
                  [](const auto *a, const auto *b) { return a->name < b->name; });
  for (const auto *field : sorted) {
    head += field->name;
    head += ": ";
    // Line breaks in a value would split the head; write them as blanks.
    const std::size_t from = head.size();
    head += field->value;
    std::replace_if(
        head.begin() + static_cast<std::ptrdiff_t>(from), head.end(),
        [](char c) { return c == '\r' || c == '\n'; }, ' ');
    head += "\r\n";
  }
  head += extra;
  head += "\r\n";

  std::string_view body;
  if (bodyAllowed_ && !isHead_) {
    body = buffer_;
    if (body.empty()) std::swap(body, more);
  } else {
    more = {};
  }
  if (declaredLength_) {
    body = body.substr(0, std::min<std::uint64_t>(body.size(), *declaredLength_));
    more = more.substr(0, std::min<std::uint64_t>(more.size(), *declaredLength_ - body.size()));
  }
  const std::size_t total = body.size() + more.size();
  bool ok = false;
  if (chunked_ && total > 0) {
    fmt::format_to(std::back_inserter(head), "{:x}\r\n", total);
    if (!more.empty()) { // what was buffered is small: it joins the head
      head += body;
      body = more;
    }
    ok = co_await sendRaw(head, body, "\r\n");
  } else {
    ok = co_await sendRaw(head, body, more);
  }
  sentBody_ += total;
  buffer_.clear();
  if (buffer_.capacity() > kKeptBody) buffer_.shrink_to_fit(); // a large first write
  co_return ok;
}

asio::awaitable<bool> ResponseWriter::write(std::string_view data) {
  if (status_ == 0) writeHeader(200);
  if (failed_ || aborted_) co_return false;
  if (!bodyAllowed_) co_return data.empty();
  if (!headSent_) {
    written_ += data.size();
    if (buffer_.size() + data.size() <= kHeadThreshold) {
      buffer_.append(data);
      co_return true;
    }
    // Settling the request body before the head may overwrite the bytes a handler passes on
    // from it: those are copied first.
    if (sink_.bodyUnread()) {
      buffer_.append(data);
      co_return co_await sendHead(false);
    }
    // The head goes out now, with what is buffered and these bytes as they stand (a large
    // body is not copied a second time).
    co_return co_await sendHead(false, data);
  }
  if (declaredLength_ && sentBody_ + data.size() > *declaredLength_) co_return false;
  written_ += data.size();
  if (isHead_ || data.empty()) co_return true;
  sentBody_ += data.size();
  if (chunked_) {
    const std::string size = fmt::format("{:x}\r\n", data.size());
    co_return co_await sendRaw(size, data, "\r\n");
  }
  co_return co_await sendRaw(data);
}

bool ResponseWriter::discard() {
  if (headSent_) return false;
  buffer_.clear();
  written_ = 0;
  status_ = 0;
  bodyAllowed_ = true;
  return true;
}

asio::awaitable<bool> ResponseWriter::flush() {
  if (status_ == 0) writeHeader(200);
  if (failed_ || aborted_) co_return false;
  if (!headSent_) co_return co_await sendHead(false);
  co_return true;
}

asio::awaitable<void> ResponseWriter::finish() {
  if (aborted_ || failed_) co_return;
  if (!headSent_) {
    co_await sendHead(true);
    co_return;
  }
  if (chunked_) {
    co_await sendRaw("0\r\n\r\n");
  } else if (declaredLength_ && sentBody_ < *declaredLength_ && !isHead_) {
    keepAlive_ = false; // short of its declared length: only closing can tell the caller
  }
}

} // namespace qnet
