// The photographer's lines as one XMP packet, and its embedding in JPEG
// and PNG files.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "lx_core/text.hpp"
#include "lx_image/metadata.hpp"

namespace lx_image::metadata {
namespace {

using lx_core::settings::ExportFormat;

// Builds an XMP packet from trimmed export options, keywords and a grade, and puts it into a
// finished JPEG or PNG. xmp_packet gathers what is set, escapes the text, takes the two rating
// scales from rating_of and wraps the result between kHead and kTail; with nothing to say it
// yields no packet. embed hands that packet to the writer for the format, which parses the file,
// drops the XMP it already carries, inserts the new block and writes the file out again.
constexpr std::string_view kXmpNamespace = "http://ns.adobe.com/xap/1.0/";
// The JPEG APP1 header of an XMP packet: the namespace and one zero byte.
constexpr std::size_t kXmpHeaderBytes = 29;
// What one APP1 segment holds after its length.
constexpr std::size_t kMaxApp1Data = 0xFFFF - 2;
constexpr std::string_view kPngXmpKeyword = "XML:com.adobe.xmp";
constexpr std::uint8_t kApp1 = 0xE1;

// Ends inside the open rdf:Description start tag's element, so the properties built in xmp_packet
// follow directly. Every prefix those properties use (dc, xmp, MicrosoftPhoto, xmpRights) must be
// declared here, or the packet is not namespace-valid XML.
constexpr std::string_view kHead =
    "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"Quillmere\">\n"
    " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
    "  <rdf:Description rdf:about=\"\"\n"
    "    xmlns:dc=\"http://purl.org/dc/elements/1.1/\"\n"
    "    xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"\n"
    "    xmlns:MicrosoftPhoto=\"http://ns.microsoft.com/photo/1.0/\"\n"
    "    xmlns:xmpRights=\"http://ns.adobe.com/xap/1.0/rights/\">\n";
// Closes the elements kHead opens, in reverse order; a change to one needs the matching change to
// the other.
constexpr std::string_view kTail =
    "  </rdf:Description>\n"
    " </rdf:RDF>\n"
    "</x:xmpmeta>\n"
    "<?xpacket end=\"w\"?>";
// Opens the item but does not close it: each format string that uses it supplies the closing
// rdf:li after the text.
constexpr std::string_view kDefaultItem = "<rdf:li xml:lang=\"x-default\">";

// APP1 also carries Exif, so the marker alone is not enough. The size test demands at least 29
// bytes, which keeps both the 28-byte comparison and the read of the zero byte after it inside the
// data.
bool is_xmp_app1(const JpegFile::Segment& s) {
  return s.marker == kApp1 && s.data.size() > kXmpHeaderBytes - 1 &&
         std::memcmp(s.data.data(), kXmpNamespace.data(), kXmpNamespace.size()) == 0 &&
         s.data[kXmpNamespace.size()] == 0;
}

bool is_xmp_itxt(const PngFile::Chunk& c) {
  return c.type == "iTXt" && c.data.size() >= kPngXmpKeyword.size() &&
         std::memcmp(c.data.data(), kPngXmpKeyword.data(), kPngXmpKeyword.size()) == 0;
}

std::optional<Bytes> embed_jpeg(std::span<const std::uint8_t> file, const std::string& packet) {
  auto jpeg = JpegFile::parse(file);
  if (!jpeg) return std::nullopt;
  // The header takes 29 of the 65533 bytes, so the longest packet that fits has 65504.
  if (kXmpHeaderBytes + packet.size() > kMaxApp1Data) return std::nullopt;  // too long for one segment: left out
  JpegFile::Segment xmp{kApp1, Bytes(kXmpNamespace.begin(), kXmpNamespace.end())};
  xmp.data.push_back(0);
  xmp.data.insert(xmp.data.end(), packet.begin(), packet.end());
  // Old XMP goes before the search below, since erasing would invalidate the iterator found and
  // the new segment must not be erased with the old ones.
  std::erase_if(jpeg->segments, is_xmp_app1);
  auto last_app1 = std::find_if(jpeg->segments.rbegin(), jpeg->segments.rend(),
                                [](const JpegFile::Segment& s) { return s.marker == kApp1; });
  // base() of a reverse iterator points one past the element found, so the packet lands right
  // after the last remaining APP1, Exif for example. Without any APP1 it becomes the first
  // segment.
  const auto at = last_app1 == jpeg->segments.rend() ? jpeg->segments.begin() : last_app1.base();
  jpeg->segments.insert(at, std::move(xmp));
  return jpeg->write();
}

std::optional<Bytes> embed_png(std::span<const std::uint8_t> file, const std::string& packet) {
  auto png = PngFile::parse(file);
  if (!png) return std::nullopt;
  PngFile::Chunk itxt{"iTXt", Bytes(kPngXmpKeyword.begin(), kPngXmpKeyword.end())};
  // Keyword end, compression flag and method 0, empty language tag and translated keyword.
  for (std::uint8_t b : {0, 0, 0, 0, 0}) itxt.data.push_back(b);
  itxt.data.insert(itxt.data.end(), packet.begin(), packet.end());
  // Erased before the insertion, because the new chunk matches the same test.
  std::erase_if(png->chunks, is_xmp_itxt);
  png->insert_before_image(std::move(itxt));
  return png->write();
}

}  // namespace

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Compared as unsigned: where char is signed, UTF-8 bytes from 0x80 up would be negative and
    // be dropped as control characters.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') break;  // not allowed in XML 1.0
        out.push_back(ch);
    }
  }
  return out;
}

Rating rating_of(lx_core::model::Grade grade) noexcept {
  switch (grade) {
    case lx_core::model::Grade::Reject:
      return {1, 1};
    case lx_core::model::Grade::Poor:
      return {3, 50};
    case lx_core::model::Grade::Good:
      return {4, 75};
    case lx_core::model::Grade::Perfect:
      return {5, 99};
  }
  // Only a value outside the enumerators gets here; it is rated like Good.
  return {4, 75};
}

std::optional<std::string> xmp_packet(const lx_core::settings::ExportMetadata& options,
                                      std::span<const std::string> keywords,
                                      std::optional<lx_core::model::Grade> grade) {
  const std::string_view creator = lx_core::text::trim(options.creator);
  const std::string_view rights = lx_core::text::trim(options.copyright);
  const std::string_view title = lx_core::text::trim(options.title);
  const std::string_view description = lx_core::text::trim(options.description);
  std::vector<std::string_view> words;
  if (options.keywords)
    for (const std::string& k : keywords)
      if (std::string_view t = lx_core::text::trim(k); !t.empty()) words.push_back(t);
  // A rating needs both the option and a grade; either one missing leaves both rating properties
  // out.
  const std::optional<Rating> rating =
      options.rating && grade ? std::optional<Rating>(rating_of(*grade)) : std::nullopt;
  // Tested after trimming, so fields holding only blanks count as unset and do not produce an
  // empty packet.
  if (creator.empty() && rights.empty() && title.empty() && description.empty() && words.empty() && !rating)
    return std::nullopt;

  std::string body;
  if (!creator.empty()) body += fmt::format("   <dc:creator><rdf:Seq><rdf:li>{}</rdf:li></rdf:Seq></dc:creator>\n", escape(creator));
  if (!rights.empty()) {
    // Escaped once and written twice, as the rights statement and as the usage terms.
    const std::string r = escape(rights);
    body += fmt::format("   <dc:rights><rdf:Alt>{}{}</rdf:li></rdf:Alt></dc:rights>\n", kDefaultItem, r);
    body += fmt::format("   <xmpRights:UsageTerms><rdf:Alt>{}{}</rdf:li></rdf:Alt></xmpRights:UsageTerms>\n",
                        kDefaultItem, r);
  }
  if (!title.empty())
    body += fmt::format("   <dc:title><rdf:Alt>{}{}</rdf:li></rdf:Alt></dc:title>\n", kDefaultItem, escape(title));
  if (!description.empty())
    body += fmt::format("   <dc:description><rdf:Alt>{}{}</rdf:li></rdf:Alt></dc:description>\n", kDefaultItem,
                        escape(description));
  if (!words.empty()) {
    body += "   <dc:subject><rdf:Bag>\n";
    for (std::string_view w : words) body += fmt::format("    <rdf:li>{}</rdf:li>\n", escape(w));
    body += "   </rdf:Bag></dc:subject>\n";
  }
  if (rating) {
    body += fmt::format("   <xmp:Rating>{}</xmp:Rating>\n", rating->stars);
    body += fmt::format("   <MicrosoftPhoto:Rating>{}</MicrosoftPhoto:Rating>\n", rating->percent);
  }
  std::string packet;
  packet.reserve(kHead.size() + body.size() + kTail.size());
  packet.append(kHead).append(body).append(kTail);
  return packet;
}

// An empty result covers a missing packet, a file that does not parse, a packet too long for JPEG,
// and the formats without a writer here; the caller cannot tell these apart.
std::optional<Bytes> embed(std::span<const std::uint8_t> file, lx_core::settings::ExportFormat format,
                           const std::optional<std::string>& packet) {
  if (!packet) return std::nullopt;
  switch (format) {
    case ExportFormat::Jpeg:
      return embed_jpeg(file, *packet);
    case ExportFormat::Png:
      return embed_png(file, *packet);
    case ExportFormat::Tiff:
    case ExportFormat::Webp:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace lx_image::metadata
