#include "reminder/pdf_text.hpp"

#include <hb-ot.h>
#include <hb-subset.h>
#include <hb.h>
#include <hpdf_doc.h>
#include <hpdf_objects.h>
#include <hpdf_pages.h>
#include <hpdf_streams.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/file.hpp"

namespace parlevo::reminder {
namespace {

// libharu takes glyph IDs nowhere: its TrueType fonts map characters one to one. Our runs are
// written into its page content streams and its object tree directly, through the object API its
// headers publish; everything else on the page stays libharu's own drawing.

template <class T, void (*Destroy)(T*)>
struct HbDeleter {
  void operator()(T* p) const { Destroy(p); }
};
using HbBuffer = std::unique_ptr<hb_buffer_t, HbDeleter<hb_buffer_t, hb_buffer_destroy>>;
using HbBlob = std::unique_ptr<hb_blob_t, HbDeleter<hb_blob_t, hb_blob_destroy>>;
using HbFace = std::unique_ptr<hb_face_t, HbDeleter<hb_face_t, hb_face_destroy>>;
using HbFont = std::unique_ptr<hb_font_t, HbDeleter<hb_font_t, hb_font_destroy>>;
using HbSubsetInput = std::unique_ptr<hb_subset_input_t, HbDeleter<hb_subset_input_t, hb_subset_input_destroy>>;

// The byte Helvetica's WinAnsi encoding draws cp with, or 0.
unsigned char WinAnsi(char32_t cp) {
  if (cp >= 0x20 && cp < 0x7F) return static_cast<unsigned char>(cp);
  if (cp >= 0xA0 && cp <= 0xFF) return static_cast<unsigned char>(cp);
  static constexpr std::pair<char32_t, unsigned char> kHigh[] = {
      {0x20AC, 0x80}, {0x201A, 0x82}, {0x0192, 0x83}, {0x201E, 0x84}, {0x2026, 0x85}, {0x2020, 0x86},
      {0x2021, 0x87}, {0x02C6, 0x88}, {0x2030, 0x89}, {0x0160, 0x8A}, {0x2039, 0x8B}, {0x0152, 0x8C},
      {0x017D, 0x8E}, {0x2018, 0x91}, {0x2019, 0x92}, {0x201C, 0x93}, {0x201D, 0x94}, {0x2022, 0x95},
      {0x2013, 0x96}, {0x2014, 0x97}, {0x02DC, 0x98}, {0x2122, 0x99}, {0x0161, 0x9A}, {0x203A, 0x9B},
      {0x0153, 0x9C}, {0x017E, 0x9E}, {0x0178, 0x9F}};
  for (auto [u, b] : kHigh)
    if (u == cp) return b;
  return 0;
}

// The Noto family of the scripts that have one of their own; others are drawn from Noto Sans.
const char* ScriptFamily(hb_script_t s) {
  switch (s) {
    case HB_SCRIPT_DEVANAGARI: return "NotoSansDevanagari";
    case HB_SCRIPT_BENGALI: return "NotoSansBengali";
    case HB_SCRIPT_GURMUKHI: return "NotoSansGurmukhi";
    case HB_SCRIPT_GUJARATI: return "NotoSansGujarati";
    case HB_SCRIPT_ORIYA: return "NotoSansOriya";
    case HB_SCRIPT_TAMIL: return "NotoSansTamil";
    case HB_SCRIPT_TELUGU: return "NotoSansTelugu";
    case HB_SCRIPT_KANNADA: return "NotoSansKannada";
    case HB_SCRIPT_MALAYALAM: return "NotoSansMalayalam";
    default: return nullptr;
  }
}

std::string FontFile(const char* family, TextStyle style) {
  if (!family) {
    return style == TextStyle::kBold ? "NotoSans-Bold.ttf" : style == TextStyle::kItalic ? "NotoSans-Italic.ttf"
                                                                                          : "NotoSans-Regular.ttf";
  }
  // The Indian scripts have no italic; regular stands in for it.
  return std::string(family) + (style == TextStyle::kBold ? "-Bold.ttf" : "-Regular.ttf");
}

struct CodePoint {
  char32_t cp;
  size_t at;  // byte offset in the text
};

// Decoded by HarfBuzz itself, so that offsets agree with its clusters (bad bytes become U+FFFD).
std::vector<CodePoint> Decode(std::string_view text) {
  HbBuffer b(hb_buffer_create());
  hb_buffer_add_utf8(b.get(), text.data(), static_cast<int>(text.size()), 0, static_cast<int>(text.size()));
  unsigned n = 0;
  hb_glyph_info_t* info = hb_buffer_get_glyph_infos(b.get(), &n);
  std::vector<CodePoint> out;
  out.reserve(n);
  for (unsigned i = 0; i < n; ++i) out.push_back({info[i].codepoint, info[i].cluster});
  return out;
}

// Control characters draw nothing and must not split or shape a run.
std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) out += c;
  return out;
}

void AppendUtf16Hex(std::string& out, char32_t cp) {
  char buf[16];
  if (cp >= 0x10000) {
    cp -= 0x10000;
    std::snprintf(buf, sizeof buf, "%04X%04X", 0xD800 + (cp >> 10), 0xDC00 + (cp & 0x3FF));
  } else {
    std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(cp));
  }
  out += buf;
}

std::string Number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  std::string s = buf;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  if (s == "-0") s = "0";
  return s;
}

// A Helvetica run as its WinAnsi bytes (the run holds only characters the encoding has).
std::string WinAnsiBytes(std::string_view run) {
  std::string bytes;
  for (const CodePoint& c : Decode(run)) bytes += static_cast<char>(WinAnsi(c.cp) ? WinAnsi(c.cp) : '?');
  return bytes;
}

HPDF_Font Helvetica(HPDF_Doc pdf, TextStyle style) {
  const char* name = style == TextStyle::kBold     ? "Helvetica-Bold"
                     : style == TextStyle::kItalic ? "Helvetica-Oblique"
                                                   : "Helvetica";
  return HPDF_GetFont(pdf, name, "WinAnsiEncoding");
}

double HelveticaWidth(HPDF_Font f, const std::string& bytes, double size) {
  HPDF_TextWidth tw =
      HPDF_Font_TextWidth(f, reinterpret_cast<const HPDF_BYTE*>(bytes.data()), static_cast<HPDF_UINT>(bytes.size()));
  return tw.width / 1000.0 * size;
}

}  // namespace

struct PdfText::Face {
  std::string file;
  std::string data;  // the font file; the blob below points into it
  HbBlob blob;
  HbFace face;
  HbFont font;  // scaled to font units
  unsigned upem = 1000;
  HPDF_Dict type0 = nullptr;  // made on first use on a page, completed by Finish()
  std::string resource;       // its name in the pages' font resources
  std::set<HPDF_Page> pages;
  std::map<hb_codepoint_t, std::u32string> to_unicode;  // every glyph drawn; text may be empty
};

struct PdfText::Run {
  size_t begin, end;
  Face* face;  // null: Helvetica
  hb_script_t script;
};

struct PdfText::Shaped {
  std::vector<hb_glyph_info_t> info;
  std::vector<hb_glyph_position_t> pos;
  double width = 0;  // font units
};

PdfText::PdfText(HPDF_Doc pdf, std::string font_dir, bool compress)
    : pdf_(pdf), font_dir_(std::move(font_dir)), compress_(compress) {}
PdfText::~PdfText() = default;

PdfText::Face* PdfText::FaceFor(const std::string& file) {
  auto it = faces_.find(file);
  if (it != faces_.end()) return it->second.get();
  std::unique_ptr<Face> f;
  std::string path = PathText(U8Path(font_dir_) / U8Path(file));
  std::error_code ec;
  if (!std::filesystem::exists(U8Path(path), ec)) {
    if (error_.empty()) error_ = "font " + path + " not found";
  } else if (auto data = ReadFile(path); !data) {
    if (error_.empty()) error_ = "font " + path + ": " + data.error().message();
  } else {
    f = std::make_unique<Face>();
    f->file = file;
    f->data = std::move(*data);
    f->blob.reset(hb_blob_create(f->data.data(), static_cast<unsigned>(f->data.size()), HB_MEMORY_MODE_READONLY,
                                 nullptr, nullptr));
    f->face.reset(hb_face_create(f->blob.get(), 0));
    f->upem = hb_face_get_upem(f->face.get());
    if (hb_face_get_glyph_count(f->face.get()) == 0 || f->upem == 0) {
      if (error_.empty()) error_ = "font " + path + " is not a TrueType font";
      f.reset();
    } else {
      f->font.reset(hb_font_create(f->face.get()));
      hb_font_set_scale(f->font.get(), static_cast<int>(f->upem), static_cast<int>(f->upem));
    }
  }
  return faces_.emplace(file, std::move(f)).first->second.get();
}

// Splits text into runs of one font each. Letters go to their script's font (Latin in WinAnsi to
// Helvetica); spaces, digits, punctuation and marks stay with the run they are in when its font
// has them, so a name keeps its spacing and shaping context.
std::vector<PdfText::Run> PdfText::Itemize(std::string_view text, TextStyle style) {
  std::vector<Run> runs;
  hb_unicode_funcs_t* ufuncs = hb_unicode_funcs_get_default();
  auto covers = [](const Run& r, char32_t cp) {
    if (!r.face) return WinAnsi(cp) != 0;
    hb_codepoint_t g;
    return hb_font_get_nominal_glyph(r.face->font.get(), cp, &g) != 0;
  };
  std::vector<CodePoint> cps = Decode(text);
  for (size_t i = 0; i < cps.size(); ++i) {
    const char32_t cp = cps[i].cp;
    const size_t end = i + 1 < cps.size() ? cps[i + 1].at : text.size();
    hb_script_t script = hb_unicode_script(ufuncs, cp);
    bool neutral = script == HB_SCRIPT_COMMON || script == HB_SCRIPT_INHERITED || script == HB_SCRIPT_UNKNOWN;
    if (!runs.empty() && (script == HB_SCRIPT_INHERITED || (neutral && covers(runs.back(), cp)))) {
      runs.back().end = end;
      continue;
    }
    const char* family = neutral ? nullptr : ScriptFamily(script);
    Face* face = nullptr;
    if (family || !WinAnsi(cp)) face = FaceFor(FontFile(family, style));
    if (neutral) script = HB_SCRIPT_COMMON;
    if (!runs.empty() && runs.back().face == face) {
      runs.back().end = end;
      if (runs.back().script == HB_SCRIPT_COMMON) runs.back().script = script;
      continue;
    }
    runs.push_back({cps[i].at, end, face, script});
  }
  return runs;
}

PdfText::Shaped PdfText::Shape(Face& face, std::string_view text, const Run& run) {
  HbBuffer b(hb_buffer_create());
  // The whole text is given as context; clusters come back as byte offsets into it.
  hb_buffer_add_utf8(b.get(), text.data(), static_cast<int>(text.size()), static_cast<unsigned>(run.begin),
                     static_cast<int>(run.end - run.begin));
  hb_buffer_set_direction(b.get(), HB_DIRECTION_LTR);
  if (run.script != HB_SCRIPT_COMMON) hb_buffer_set_script(b.get(), run.script);
  hb_buffer_guess_segment_properties(b.get());
  hb_buffer_set_direction(b.get(), HB_DIRECTION_LTR);
  hb_shape(face.font.get(), b.get(), nullptr, 0);
  unsigned n = 0;
  hb_glyph_info_t* info = hb_buffer_get_glyph_infos(b.get(), &n);
  hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(b.get(), &n);
  Shaped s{{info, info + n}, {pos, pos + n}, 0};
  for (unsigned i = 0; i < n; ++i) s.width += pos[i].x_advance;
  return s;
}

double PdfText::Width(std::string_view raw, TextStyle style, double size) {
  std::string text = Printable(raw);
  double w = 0;
  for (const Run& r : Itemize(text, style)) {
    if (r.face) {
      w += Shape(*r.face, text, r).width / r.face->upem * size;
      continue;
    }
    w += HelveticaWidth(Helvetica(pdf_, style), WinAnsiBytes(text.substr(r.begin, r.end - r.begin)), size);
  }
  return w;
}

void PdfText::Use(Face& face, HPDF_Page page) {
  if (!face.type0) {
    face.type0 = HPDF_Dict_New(pdf_->mmgr);
    HPDF_Xref_Add(pdf_->xref, face.type0);
    HPDF_Dict_AddName(face.type0, "Type", "Font");
    HPDF_Dict_AddName(face.type0, "Subtype", "Type0");
    HPDF_Dict_AddName(face.type0, "Encoding", "Identity-H");
    face.resource = "PT" + std::to_string(++next_font_);  // apart from libharu's own F1, F2, ...
  }
  if (!face.pages.insert(page).second) return;
  auto* attr = static_cast<HPDF_PageAttr>(page->attr);
  if (!attr->fonts) {
    // As libharu makes it on its own first font, so that both add to the same dictionary.
    HPDF_Dict resources = static_cast<HPDF_Dict>(HPDF_Page_GetInheritableItem(page, "Resources", HPDF_OCLASS_DICT));
    HPDF_Dict fonts = HPDF_Dict_New(pdf_->mmgr);
    if (!resources || !fonts || HPDF_Dict_Add(resources, "Font", fonts) != HPDF_OK) return;
    attr->fonts = fonts;
  }
  HPDF_Dict_Add(attr->fonts, face.resource.c_str(), face.type0);
}

void PdfText::Draw(HPDF_Page page, double x, double y, std::string_view raw, TextStyle style, double size) {
  std::string text = Printable(raw);
  std::vector<CodePoint> cps = Decode(text);
  auto text_of = [&](size_t from, size_t to) {
    std::u32string out;
    for (const CodePoint& c : cps)
      if (c.at >= from && c.at < to) out += c.cp;
    return out;
  };
  double cx = x;
  for (const Run& r : Itemize(text, style)) {
    if (!r.face) {
      const std::string bytes = WinAnsiBytes(text.substr(r.begin, r.end - r.begin));
      HPDF_Font f = Helvetica(pdf_, style);
      HPDF_Page_BeginText(page);
      HPDF_Page_SetFontAndSize(page, f, static_cast<HPDF_REAL>(size));
      HPDF_Page_TextOut(page, static_cast<HPDF_REAL>(cx), static_cast<HPDF_REAL>(y), bytes.c_str());
      HPDF_Page_EndText(page);
      cx += HelveticaWidth(f, bytes, size);
      continue;
    }
    Face& face = *r.face;
    Shaped s = Shape(face, text, r);
    Use(face, page);
    const double to_1000 = 1000.0 / face.upem;
    // Glyphs in visual order, placed by the shaper: a TJ adjustment wherever its advance differs
    // from the glyph's own width, a text rise for vertical offsets. Each word is a marked span
    // whose ActualText is the word as typed, since the glyph order no longer follows it.
    std::string out = "q BT /" + face.resource + " " + Number(size) + " Tf " + Number(cx) + " " + Number(y) + " Td\n";
    double pen_pdf = 0, pen_hb = 0, rise = 0;
    bool in_array = false, in_span = false;
    auto close_array = [&] {
      if (in_array) out += "] TJ\n";
      in_array = false;
    };
    // Clusters rise along the glyphs of a left-to-right run; a cluster's text ends where the next
    // cluster starts.
    const size_t n = s.info.size();
    auto cluster_end = [&](size_t i) {
      size_t j = i;
      while (j < n && s.info[j].cluster == s.info[i].cluster) ++j;
      return j;
    };
    auto is_space = [&](size_t i) {
      const size_t j = cluster_end(i);
      const size_t to = j < n ? s.info[j].cluster : r.end;
      return text.substr(s.info[i].cluster, to - s.info[i].cluster).find_first_not_of(' ') == std::string::npos;
    };
    for (size_t i = 0; i < n;) {
      const size_t j = cluster_end(i);
      const size_t from = s.info[i].cluster, to = j < n ? s.info[j].cluster : r.end;
      const std::u32string cluster_text = text_of(from, to);
      const bool space = is_space(i);
      if (in_span && space) {
        close_array();
        out += "EMC\n";
        in_span = false;
      }
      if (!in_span && !space) {
        size_t word_end = j;
        while (word_end < n && !is_space(word_end)) word_end = cluster_end(word_end);
        close_array();
        out += "/Span <</ActualText <FEFF";
        for (char32_t c : text_of(from, word_end < n ? s.info[word_end].cluster : r.end)) AppendUtf16Hex(out, c);
        out += ">>> BDC\n";
        in_span = true;
      }
      for (size_t g = i; g < j; ++g) {
        const hb_glyph_info_t& gi = s.info[g];
        const hb_glyph_position_t& gp = s.pos[g];
        std::u32string mapped;
        // A glyph stands for the character whose own glyph it is; otherwise the first glyph of a
        // cluster stands for the whole cluster (a conjunct, a ligature).
        for (char32_t c : cluster_text) {
          hb_codepoint_t nominal;
          if (hb_font_get_nominal_glyph(face.font.get(), c, &nominal) && nominal == gi.codepoint) {
            mapped = std::u32string(1, c);
            break;
          }
        }
        if (mapped.empty() && g == i) mapped = cluster_text;
        auto [slot, fresh] = face.to_unicode.try_emplace(gi.codepoint, mapped);
        if (!fresh && slot->second.empty()) slot->second = mapped;

        if (gp.y_offset != rise) {
          close_array();
          rise = gp.y_offset;
          out += Number(rise / face.upem * size) + " Ts\n";
        }
        if (!in_array) out += "[";
        in_array = true;
        const double target = pen_hb + gp.x_offset;
        if (target != pen_pdf) out += Number(-(target - pen_pdf) * to_1000) + " ";
        char hex[24];
        std::snprintf(hex, sizeof hex, "<%04X>", gi.codepoint);
        out += hex;
        pen_pdf = target + hb_font_get_glyph_h_advance(face.font.get(), gi.codepoint);
        pen_hb += gp.x_advance;
      }
      i = j;
    }
    close_array();
    if (in_span) out += "EMC\n";
    out += "ET Q\n";
    HPDF_Stream_WriteStr(static_cast<HPDF_PageAttr>(page->attr)->stream, out.c_str());
    cx += s.width / face.upem * size;
  }
}

std::vector<size_t> PdfText::CutPoints(std::string_view text, TextStyle style) {
  std::set<size_t> cuts = {0, text.size()};
  for (const Run& r : Itemize(text, style)) {
    cuts.insert(r.begin);
    if (r.face) {
      for (const hb_glyph_info_t& gi : Shape(*r.face, text, r).info) cuts.insert(gi.cluster);
    } else {
      for (const CodePoint& c : Decode(text.substr(r.begin, r.end - r.begin))) cuts.insert(r.begin + c.at);
    }
  }
  return {cuts.begin(), cuts.end()};
}

std::string PdfText::Fit(std::string_view raw, TextStyle style, double size, double max_width) {
  std::string text = Printable(raw);
  if (Width(text, style, size) <= max_width) return text;
  std::vector<size_t> cuts = CutPoints(text, style);
  // The longest prefix that fits with the ellipsis; widths grow with the prefix, so bisect.
  size_t lo = 0, hi = cuts.size() - 1;  // cuts[lo] fits (the empty prefix is accepted), cuts[hi] does not
  while (hi - lo > 1) {
    size_t mid = (lo + hi) / 2;
    if (Width(text.substr(0, cuts[mid]) + "\u2026", style, size) <= max_width) lo = mid;
    else hi = mid;
  }
  return text.substr(0, cuts[lo]) + "\u2026";
}

Status PdfText::Finish() {
  for (auto& [file, face] : faces_) {
    if (!face || !face->type0) continue;
    HPDF_MMgr mmgr = pdf_->mmgr;
    face->to_unicode.try_emplace(0, std::u32string());

    // The subset keeps glyph IDs, so the content streams' codes need no renumbering; the layout
    // tables are left out, since the glyphs are placed already.
    HbSubsetInput input(hb_subset_input_create_or_fail());
    if (!input) return Fail(Error("cannot subset font " + file));
    hb_set_t* glyphs = hb_subset_input_glyph_set(input.get());
    uint32_t hash = 2166136261u;
    for (const auto& [gid, text] : face->to_unicode) {
      hb_set_add(glyphs, gid);
      hash = (hash ^ gid) * 16777619u;
    }
    hb_subset_input_set_flags(input.get(), HB_SUBSET_FLAGS_RETAIN_GIDS | HB_SUBSET_FLAGS_NO_HINTING);
    hb_set_t* drop = hb_subset_input_set(input.get(), HB_SUBSET_SETS_DROP_TABLE_TAG);
    for (hb_tag_t tag : {HB_TAG('G', 'S', 'U', 'B'), HB_TAG('G', 'P', 'O', 'S'), HB_TAG('G', 'D', 'E', 'F')})
      hb_set_add(drop, tag);
    HbFace subset(hb_subset_or_fail(face->face.get(), input.get()));
    if (!subset) return Fail(Error("cannot subset font " + file));
    HbBlob program(hb_face_reference_blob(subset.get()));
    unsigned program_size = 0;
    const char* program_data = hb_blob_get_data(program.get(), &program_size);

    // A subset's name carries a tag of six capitals made from its glyphs.
    std::string name(6, 'A');
    for (char& c : name) c = static_cast<char>('A' + hash % 26), hash /= 26;
    char ps[128] = {};
    unsigned ps_len = sizeof ps;
    hb_ot_name_get_utf8(face->face.get(), HB_OT_NAME_ID_POSTSCRIPT_NAME, HB_LANGUAGE_INVALID, &ps_len, ps);
    name += "+" + (ps[0] ? std::string(ps) : file.substr(0, file.find('.')));

    const double k = 1000.0 / face->upem;
    HPDF_Dict program_obj = HPDF_DictStream_New(mmgr, pdf_->xref);
    if (!program_obj) return Fail(Error("cannot embed font " + file));
    if (compress_) program_obj->filter = HPDF_STREAM_FILTER_FLATE_DECODE;
    HPDF_Stream_Write(program_obj->stream, reinterpret_cast<const HPDF_BYTE*>(program_data), program_size);
    HPDF_Dict_AddNumber(program_obj, "Length1", static_cast<HPDF_INT32>(program_size));

    HPDF_Dict descriptor = HPDF_Dict_New(mmgr);
    HPDF_Xref_Add(pdf_->xref, descriptor);
    HPDF_Dict_AddName(descriptor, "Type", "FontDescriptor");
    HPDF_Dict_AddName(descriptor, "FontName", name.c_str());
    HPDF_Dict_AddNumber(descriptor, "Flags", 4);  // symbolic: glyphs are reached by ID, not by a standard encoding
    HPDF_Array bbox = HPDF_Array_New(mmgr);
    HbBlob head(hb_face_reference_table(face->face.get(), HB_TAG('h', 'e', 'a', 'd')));
    unsigned head_len = 0;
    const auto* h = reinterpret_cast<const unsigned char*>(hb_blob_get_data(head.get(), &head_len));
    for (int i = 0; i < 4; ++i) {
      int v = head_len >= 44 ? static_cast<int16_t>((h[36 + 2 * i] << 8) | h[37 + 2 * i]) : 0;
      HPDF_Array_AddNumber(bbox, static_cast<HPDF_INT32>(v * k));
    }
    HPDF_Dict_Add(descriptor, "FontBBox", bbox);
    hb_font_extents_t ext{};
    hb_font_get_h_extents(face->font.get(), &ext);
    hb_position_t cap = 0;
    if (!hb_ot_metrics_get_position(face->font.get(), HB_OT_METRICS_TAG_CAP_HEIGHT, &cap)) cap = ext.ascender;
    HPDF_Dict_AddReal(descriptor, "ItalicAngle", hb_style_get_value(face->font.get(), HB_STYLE_TAG_SLANT_ANGLE));
    HPDF_Dict_AddNumber(descriptor, "Ascent", static_cast<HPDF_INT32>(ext.ascender * k));
    HPDF_Dict_AddNumber(descriptor, "Descent", static_cast<HPDF_INT32>(ext.descender * k));
    HPDF_Dict_AddNumber(descriptor, "CapHeight", static_cast<HPDF_INT32>(cap * k));
    HPDF_Dict_AddNumber(descriptor, "StemV", 80);
    HPDF_Dict_Add(descriptor, "FontFile2", program_obj);

    HPDF_Dict cid = HPDF_Dict_New(mmgr);
    HPDF_Xref_Add(pdf_->xref, cid);
    HPDF_Dict_AddName(cid, "Type", "Font");
    HPDF_Dict_AddName(cid, "Subtype", "CIDFontType2");
    HPDF_Dict_AddName(cid, "BaseFont", name.c_str());
    HPDF_Dict info = HPDF_Dict_New(mmgr);
    HPDF_Dict_Add(info, "Registry", HPDF_String_New(mmgr, "Adobe", nullptr));
    HPDF_Dict_Add(info, "Ordering", HPDF_String_New(mmgr, "Identity", nullptr));
    HPDF_Dict_AddNumber(info, "Supplement", 0);
    HPDF_Dict_Add(cid, "CIDSystemInfo", info);
    HPDF_Dict_Add(cid, "FontDescriptor", descriptor);
    HPDF_Dict_AddName(cid, "CIDToGIDMap", "Identity");
    // Widths of the glyphs used, consecutive IDs sharing one list.
    HPDF_Array widths = HPDF_Array_New(mmgr);
    HPDF_Array group = nullptr;
    hb_codepoint_t last = 0;
    for (const auto& [gid, text] : face->to_unicode) {
      if (!group || gid != last + 1) {
        HPDF_Array_AddNumber(widths, static_cast<HPDF_INT32>(gid));
        group = HPDF_Array_New(mmgr);
        HPDF_Array_Add(widths, group);
      }
      HPDF_Array_AddReal(group, static_cast<HPDF_REAL>(hb_font_get_glyph_h_advance(face->font.get(), gid) * k));
      last = gid;
    }
    HPDF_Dict_Add(cid, "W", widths);

    std::string cmap =
        "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
        "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
        "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
        "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
    std::vector<std::pair<hb_codepoint_t, const std::u32string*>> mapped;
    for (const auto& [gid, text] : face->to_unicode)
      if (!text.empty()) mapped.emplace_back(gid, &text);
    for (size_t i = 0; i < mapped.size(); i += 100) {
      size_t count = std::min<size_t>(100, mapped.size() - i);
      cmap += std::to_string(count) + " beginbfchar\n";
      for (size_t j = i; j < i + count; ++j) {
        char hex[24];
        std::snprintf(hex, sizeof hex, "<%04X> <", mapped[j].first);
        cmap += hex;
        for (char32_t c : *mapped[j].second) AppendUtf16Hex(cmap, c);
        cmap += ">\n";
      }
      cmap += "endbfchar\n";
    }
    cmap += "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
    HPDF_Dict to_unicode = HPDF_DictStream_New(mmgr, pdf_->xref);
    if (!to_unicode) return Fail(Error("cannot embed font " + file));
    if (compress_) to_unicode->filter = HPDF_STREAM_FILTER_FLATE_DECODE;
    HPDF_Stream_WriteStr(to_unicode->stream, cmap.c_str());

    HPDF_Dict_AddName(face->type0, "BaseFont", name.c_str());
    HPDF_Array descendants = HPDF_Array_New(mmgr);
    HPDF_Array_Add(descendants, cid);
    HPDF_Dict_Add(face->type0, "DescendantFonts", descendants);
    HPDF_Dict_Add(face->type0, "ToUnicode", to_unicode);
  }
  return {};
}

}  // namespace parlevo::reminder
