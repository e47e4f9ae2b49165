// Answers from a peer, as the outbound client reads them: the head found and made regular,
// interim heads passed over, the body framed by the parser, with the bytes arriving in pieces
// split at points the input chooses, the body through the client's bounded framing (chunk lines,
// trailers within the head limit). Each piece is handed over in a buffer of exactly its size
// (so a read past it is caught), and the outcome does not depend on where the input was split:
// the same status and the whole body, or a failure either way.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/error.hpp>

#include "client/answer.hpp"
#include "client/answer_body.hpp"

namespace {

// Small, so that trailer sections reach it.
constexpr std::size_t kHeadLimit = 1024;

struct Outcome {
  bool ok = false;
  int status = 0;
  std::string body;
  bool operator==(const Outcome &o) const {
    return ok == o.ok && (!ok || (status == o.status && body == o.body));
  }
};

std::size_t put(qnet::AnswerParser &p, std::string_view bytes, boost::system::error_code &ec) {
  const std::vector<char> exact(bytes.begin(), bytes.end());
  const auto n = p.put(boost::asio::buffer(exact.data(), exact.size()), ec);
  if (ec == boost::beast::http::error::need_more) ec = {};
  return n;
}

Outcome run(const std::vector<std::string_view> &pieces, bool head) {
  Outcome out;
  std::size_t next = 0;
  std::string in;
  auto more = [&] {
    if (next == pieces.size()) return false;
    in.append(pieces[next++]);
    return true;
  };
  qnet::AnswerHead answer;
  std::optional<qnet::AnswerParser> parser;
  std::string regular;
  std::size_t headBytes = 0;
  for (;;) {
    std::size_t end = 0;
    while ((end = qnet::findHeadEnd(in)) == 0)
      if (!more()) return out;
    if (!qnet::regularHead(std::string_view(in).substr(0, end), regular)) return out;
    in.erase(0, end);
    headBytes = end;
    parser.emplace(answer);
    if (head) parser->skip(true);
    boost::system::error_code ec;
    put(*parser, regular, ec);
    if (ec) return out;
    if (answer.status < 100 || answer.status > 999) std::abort();
    if (answer.status < 200 && answer.status != 101) continue;
    break;
  }
  for (;;) {
    if (parser->is_done()) break;
    if (!in.empty()) {
      std::string piece;
      const std::vector<char> exact(in.begin(), in.end());
      const auto step = qnet::putBody(*parser, std::string_view(exact.data(), exact.size()), piece,
                                      headBytes, kHeadLimit);
      if (step.error) return out;
      if (step.used > in.size() || piece.size() > qnet::kBodyStep) std::abort();
      in.erase(0, step.used);
      out.body += piece;
      if (step.used > 0) continue;
    }
    if (more()) continue;
    if (!parser->need_eof()) return out;
    boost::system::error_code ec;
    parser->put_eof(ec);
    if (ec) return out;
    break;
  }
  out.ok = true;
  out.status = answer.status;
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 2) return 0;
  const bool head = (data[0] & 1) != 0;
  unsigned seed = data[0] | (data[1] << 8u);
  const std::string_view bytes(reinterpret_cast<const char *>(data + 2), size - 2);
  std::vector<std::string_view> pieces;
  for (std::size_t at = 0; at < bytes.size();) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t n = 1 + (seed >> 16) % 64;
    pieces.push_back(bytes.substr(at, n));
    at += n;
  }
  const Outcome whole = run({bytes}, head);
  const Outcome split = run(pieces, head);
  if (!(whole == split)) std::abort();
  return 0;
}
