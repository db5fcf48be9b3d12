// Draws the setup program's images into a folder: make_images <out-folder>.
// Every picture is made here from shapes and gradients, so the bundle carries
// nothing that was not drawn by this tool.

#include <cairo.h>
#include <pango/pangocairo.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>

namespace {

using Painter = std::function<void(cairo_t*, int width, int height)>;

struct Rgb {
  double r, g, b;
};

constexpr Rgb kNight{0.055, 0.082, 0.157};
constexpr Rgb kDeep{0.102, 0.165, 0.290};
constexpr Rgb kGold{0.96, 0.74, 0.25};
constexpr Rgb kGoldLight{1.0, 0.84, 0.45};
constexpr Rgb kGoldDark{0.78, 0.56, 0.14};
constexpr Rgb kSlate{0.36, 0.40, 0.48};
constexpr Rgb kMist{0.72, 0.78, 0.88};

// Set by Write and never cleared, so one picture that cannot be saved does not stop the others,
// yet main still ends with status 1.
bool failed = false;

// Hands the painter a new, fully transparent image and saves the result as a PNG. What a painter
// leaves unpainted, such as the corners outside a rounded outline, stays transparent in the file.
void Write(const std::string& folder, const std::string& name, int width, int height, const Painter& paint) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(surface);
  paint(cr, width, height);
  cairo_destroy(cr);
  const std::string path = folder + "/" + name;
  // A surface that could not be created carries its error status along and the PNG call returns
  // it, so this one test covers creation as well as writing.
  if (cairo_surface_write_to_png(surface, path.c_str()) != CAIRO_STATUS_SUCCESS) {
    std::fprintf(stderr, "make_images: cannot write %s\n", path.c_str());
    failed = true;
  }
  cairo_surface_destroy(surface);
}

// Adds a closed outline to the path and paints nothing; the caller fills, strokes or clips it.
// With y pointing down, the quarter arcs run clockwise from the top right corner, and cairo joins
// the end of one arc to the start of the next with a straight line, which makes the sides.
void RoundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
  // Starts without a current point; otherwise the first arc would be joined by a line to wherever
  // the previous path ended.
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// Sets the source and leaves the path alone, so the caller still has to fill or paint.
void VerticalGradient(cairo_t* cr, double height, Rgb top, Rgb bottom, double alpha = 1) {
  cairo_pattern_t* p = cairo_pattern_create_linear(0, 0, 0, height);
  cairo_pattern_add_color_stop_rgba(p, 0, top.r, top.g, top.b, alpha);
  cairo_pattern_add_color_stop_rgba(p, 1, bottom.r, bottom.g, bottom.b, alpha);
  cairo_set_source(cr, p);
  cairo_pattern_destroy(p);
}

void Background(cairo_t* cr, int w, int h) {
  // The half-pixel inset puts the 1-pixel border on whole pixels: a line centred at 0.5 covers 0
  // to 1 exactly. Centred on a whole number it would blur over two pixels.
  RoundedRect(cr, 0.5, 0.5, w - 1, h - 1, 10);
  VerticalGradient(cr, h, kDeep, kNight);
  cairo_fill_preserve(cr);
  cairo_set_source_rgba(cr, 1, 1, 1, 0.12);
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);
  // Soft arcs, like the wake of a quill across the page.
  cairo_set_line_width(cr, 2);
  // At 600 by 400 the centre is (510, 540), below the picture, so just the upper left part of each
  // circle shows. Radii grow from 260 to 430 and opacity from 0.05 to 0.125, which makes the outer
  // arcs the stronger ones.
  for (int i = 0; i < 6; ++i) {
    cairo_set_source_rgba(cr, kGold.r, kGold.g, kGold.b, 0.05 + 0.015 * i);
    cairo_arc(cr, w * 0.85, h * 1.35, 260 + 34 * i, M_PI * 1.05, M_PI * 1.55);
    cairo_stroke(cr);
  }
  // The caption band that drags the window.
  cairo_rectangle(cr, 1, 1, w - 2, 39);
  cairo_set_source_rgba(cr, 1, 1, 1, 0.05);
  cairo_fill(cr);
}

// Draws in a box of 38 units, from the tip at (2, 38) up to (38, 0), which the transform moves to
// (x, y) and scales. Save and restore keep the caller's transform, colour and line width as they
// were.
void Feather(cairo_t* cr, double x, double y, double scale) {
  cairo_save(cr);
  cairo_translate(cr, x, y);
  cairo_scale(cr, scale, scale);
  cairo_move_to(cr, 2, 38);
  cairo_curve_to(cr, 8, 18, 22, 4, 38, 0);
  cairo_curve_to(cr, 34, 16, 22, 30, 2, 38);
  cairo_close_path(cr);
  cairo_pattern_t* p = cairo_pattern_create_linear(0, 0, 38, 38);
  cairo_pattern_add_color_stop_rgb(p, 0, kGoldLight.r, kGoldLight.g, kGoldLight.b);
  cairo_pattern_add_color_stop_rgb(p, 1, kGoldDark.r, kGoldDark.g, kGoldDark.b);
  cairo_set_source(cr, p);
  cairo_fill(cr);
  cairo_pattern_destroy(p);
  cairo_move_to(cr, 2, 38);
  cairo_line_to(cr, 30, 8);
  cairo_set_source_rgba(cr, kNight.r, kNight.g, kNight.b, 0.7);
  // Measured in scaled units, since the stroke comes before the restore: at scale 2.2 the line is
  // 3.3 pixels wide.
  cairo_set_line_width(cr, 1.5);
  cairo_stroke(cr);
  cairo_restore(cr);
}

// The layout follows the height alone. At 48 the feather is scaled by 40 / 38 to span y 4 to 44,
// and the text starts at x 50; text too long for the remaining width would be cut at the image
// edge.
void Logo(cairo_t* cr, int, int h) {
  Feather(cr, 2, 4, (h - 8) / 38.0);
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* font = pango_font_description_from_string("DejaVu Sans Bold");
  pango_font_description_set_absolute_size(font, h * 0.42 * PANGO_SCALE);
  pango_layout_set_font_description(layout, font);
  pango_layout_set_text(layout, "QUILLHAVEN", -1);
  int tw, th;
  pango_layout_get_pixel_size(layout, &tw, &th);
  cairo_move_to(cr, h + 2, (h - th) / 2.0);
  cairo_set_source_rgb(cr, 1, 1, 1);
  pango_cairo_show_layout(cr, layout);
  pango_font_description_free(font);
  g_object_unref(layout);
}

Painter ButtonFace(Rgb top, Rgb bottom, double edgeAlpha) {
  // The lambda copies the colours and the alpha, so the painter stays valid after ButtonFace has
  // returned.
  return [=](cairo_t* cr, int w, int h) {
    RoundedRect(cr, 0.5, 0.5, w - 1, h - 1, 6);
    VerticalGradient(cr, h, top, bottom);
    cairo_fill_preserve(cr);
    cairo_set_source_rgba(cr, 1, 1, 1, edgeAlpha);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
  };
}

Painter WindowGlyph(bool close, double alpha) {
  return [=](cairo_t* cr, int w, int h) {
    cairo_arc(cr, w / 2.0, h / 2.0, w / 2.0 - 0.5, 0, 2 * M_PI);
    cairo_set_source_rgba(cr, 1, 1, 1, alpha * 0.25);
    cairo_fill(cr);
    cairo_set_source_rgba(cr, 1, 1, 1, alpha);
    cairo_set_line_width(cr, 1.5);
    // Either mark is stroked as a single path. The two bars of the cross are thus composited once,
    // and their crossing does not come out brighter when alpha is below 1.
    if (close) {
      cairo_move_to(cr, 5, 5);
      cairo_line_to(cr, w - 5, h - 5);
      cairo_move_to(cr, w - 5, 5);
      cairo_line_to(cr, 5, h - 5);
    } else {
      cairo_move_to(cr, 4, h / 2.0);
      cairo_line_to(cr, w - 4, h / 2.0);
    }
    cairo_stroke(cr);
  };
}

void Trough(cairo_t* cr, int w, int h) {
  RoundedRect(cr, 0.5, 0.5, w - 1, h - 1, h / 2.0 - 0.5);
  cairo_set_source_rgba(cr, 0, 0, 0, 0.45);
  cairo_fill_preserve(cr);
  cairo_set_source_rgba(cr, 1, 1, 1, 0.15);
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);
}

void Fill(cairo_t* cr, int w, int h) {
  RoundedRect(cr, 0.5, 0.5, w - 1, h - 1, h / 2.0 - 0.5);
  cairo_pattern_t* p = cairo_pattern_create_linear(0, 0, w, 0);
  cairo_pattern_add_color_stop_rgb(p, 0, kGoldDark.r, kGoldDark.g, kGoldDark.b);
  cairo_pattern_add_color_stop_rgb(p, 1, kGoldLight.r, kGoldLight.g, kGoldLight.b);
  cairo_set_source(cr, p);
  cairo_fill(cr);
  cairo_pattern_destroy(p);
}

void Lead(cairo_t* cr, int w, int h) {
  // The glow is as wide as the picture, so at 24 by 14 it is cut off above and below. Beyond the
  // last stop cairo goes on with that stop's colour, here fully transparent, so the corners stay
  // clear.
  cairo_pattern_t* p = cairo_pattern_create_radial(w / 2.0, h / 2.0, 0, w / 2.0, h / 2.0, w / 2.0);
  cairo_pattern_add_color_stop_rgba(p, 0, 1, 1, 1, 0.9);
  cairo_pattern_add_color_stop_rgba(p, 1, 1, 1, 1, 0);
  cairo_set_source(cr, p);
  cairo_paint(cr);
  cairo_pattern_destroy(p);
}

// An unmarked box is a dim fill with a light frame; a marked one is the gold mark alone, without
// the frame.
Painter Box(bool round, bool marked) {
  return [=](cairo_t* cr, int w, int h) {
    if (round)
      cairo_arc(cr, w / 2.0, h / 2.0, w / 2.0 - 1, 0, 2 * M_PI);
    else
      RoundedRect(cr, 1, 1, w - 2, h - 2, 3);
    if (!marked) {
      cairo_set_source_rgba(cr, 0, 0, 0, 0.35);
      cairo_fill_preserve(cr);
      cairo_set_source_rgb(cr, kMist.r, kMist.g, kMist.b);
      cairo_set_line_width(cr, 1.2);
      cairo_stroke(cr);
      return;
    }
    // Drops the outline built above, which would otherwise be filled or stroked together with the
    // mark.
    cairo_new_path(cr);
    cairo_set_source_rgb(cr, kGold.r, kGold.g, kGold.b);
    if (round) {
      cairo_arc(cr, w / 2.0, h / 2.0, w / 4.0, 0, 2 * M_PI);
      cairo_fill(cr);
    } else {
      cairo_move_to(cr, w * 0.22, h * 0.52);
      cairo_line_to(cr, w * 0.43, h * 0.74);
      cairo_line_to(cr, w * 0.80, h * 0.28);
      cairo_set_line_width(cr, 2.2);
      cairo_stroke(cr);
    }
  };
}

Painter Tile(bool chosen) {
  return [=](cairo_t* cr, int w, int h) {
    RoundedRect(cr, 0.5, 0.5, w - 1, h - 1, 5);
    // Each branch ends by setting the border colour, which the shared stroke below uses on the
    // outline that the fill preserved.
    if (chosen) {
      cairo_set_source_rgba(cr, kGold.r, kGold.g, kGold.b, 0.30);
      cairo_fill_preserve(cr);
      cairo_set_source_rgb(cr, kGold.r, kGold.g, kGold.b);
    } else {
      cairo_set_source_rgba(cr, 1, 1, 1, 0.06);
      cairo_fill_preserve(cr);
      cairo_set_source_rgba(cr, 1, 1, 1, 0.18);
    }
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
  };
}

void Warning(cairo_t* cr, int w, int h) {
  cairo_move_to(cr, w / 2.0, 1);
  cairo_line_to(cr, w - 1, h - 1);
  cairo_line_to(cr, 1, h - 1);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, 1.0, 0.55, 0.30);
  cairo_fill(cr);
  cairo_rectangle(cr, w / 2.0 - 1, h * 0.35, 2, h * 0.32);
  cairo_rectangle(cr, w / 2.0 - 1, h * 0.75, 2, 2);
  cairo_set_source_rgb(cr, kNight.r, kNight.g, kNight.b);
  cairo_fill(cr);
}

void Alert(cairo_t* cr, int w, int h) {
  cairo_arc(cr, w / 2.0, h / 2.0, w / 2.0 - 1, 0, 2 * M_PI);
  cairo_set_source_rgba(cr, 1.0, 0.55, 0.30, 0.9);
  cairo_fill(cr);
  cairo_rectangle(cr, w / 2.0 - 2.5, h * 0.22, 5, h * 0.38);
  cairo_arc(cr, w / 2.0, h * 0.74, 3, 0, 2 * M_PI);
  cairo_set_source_rgb(cr, kNight.r, kNight.g, kNight.b);
  cairo_fill(cr);
}

void Arrow(cairo_t* cr, int w, int h) {
  cairo_move_to(cr, 1, 1);
  cairo_line_to(cr, w - 1, h / 2.0);
  cairo_line_to(cr, 1, h - 1);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_fill(cr);
}

void Border(cairo_t* cr, int w, int h) {
  RoundedRect(cr, 0.5, 0.5, w - 1, h - 1, 6);
  cairo_set_source_rgba(cr, 1, 1, 1, 0.04);
  cairo_fill_preserve(cr);
  cairo_set_source_rgb(cr, kSlate.r, kSlate.g, kSlate.b);
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);
}

void Art(cairo_t* cr, int w, int h) {
  RoundedRect(cr, 0, 0, w, h, 8);
  // Confines all later painting to the rounded outline, so the gradient needs no path of its own
  // and the hills can run to the picture's edges. The clip is not undone here; it ends with the
  // context in Write.
  cairo_clip(cr);
  VerticalGradient(cr, h, Rgb{0.20, 0.28, 0.45}, Rgb{0.08, 0.11, 0.20});
  cairo_paint(cr);
  // Hills under a low sun.
  cairo_arc(cr, w * 0.72, h * 0.55, h * 0.22, 0, 2 * M_PI);
  cairo_set_source_rgba(cr, kGoldLight.r, kGoldLight.g, kGoldLight.b, 0.85);
  cairo_fill(cr);
  // The hills are drawn back to front. Their right ends sink from 0.62 to 0.72 to 0.82 of the
  // height, and each is a little lighter than the one it overlaps.
  for (int i = 0; i < 3; ++i) {
    cairo_move_to(cr, 0, h);
    cairo_curve_to(cr, w * 0.25, h * (0.55 + 0.1 * i), w * 0.6, h * (0.95 - 0.08 * i), w, h * (0.62 + 0.1 * i));
    cairo_line_to(cr, w, h);
    cairo_close_path(cr);
    cairo_set_source_rgba(cr, 0.05 + 0.03 * i, 0.09 + 0.03 * i, 0.16 + 0.04 * i, 0.9);
    cairo_fill(cr);
  }
  Feather(cr, w * 0.08, h * 0.18, 2.2);
}

}  // namespace

int main(int argc, char** argv) {
  // Status 2 means a wrong call, 1 that at least one picture could not be saved. The folder must
  // already exist, since nothing here creates it.
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_images <out-folder>\n");
    return 2;
  }
  const std::string out = argv[1];
  Write(out, "background_setup.png", 600, 400, Background);
  Write(out, "logo_quillhaven.png", 220, 48, Logo);
  Write(out, "button_up.png", 140, 36, ButtonFace(kGoldLight, kGold, 0.35));
  Write(out, "button_hover.png", 140, 36, ButtonFace(Rgb{1, 0.9, 0.6}, kGoldLight, 0.6));
  Write(out, "button_down.png", 140, 36, ButtonFace(kGoldDark, kGold, 0.2));
  Write(out, "button_disabled.png", 140, 36, ButtonFace(kSlate, Rgb{0.25, 0.28, 0.34}, 0.1));
  Write(out, "window_close.png", 16, 16, WindowGlyph(true, 0.8));
  Write(out, "window_close_hover.png", 16, 16, WindowGlyph(true, 1.0));
  Write(out, "window_minimize.png", 16, 16, WindowGlyph(false, 0.8));
  Write(out, "window_minimize_hover.png", 16, 16, WindowGlyph(false, 1.0));
  Write(out, "progress_empty.png", 500, 14, Trough);
  Write(out, "progress_full.png", 500, 14, Fill);
  Write(out, "progress_lead.png", 24, 14, Lead);
  Write(out, "checkbox.png", 16, 16, Box(false, false));
  Write(out, "checkbox_checked.png", 16, 16, Box(false, true));
  Write(out, "radio.png", 16, 16, Box(true, false));
  Write(out, "radio_selected.png", 16, 16, Box(true, true));
  Write(out, "language_tile.png", 166, 30, Tile(false));
  Write(out, "language_tile_selected.png", 166, 30, Tile(true));
  Write(out, "icon_warning.png", 16, 16, Warning);
  Write(out, "icon_error.png", 48, 48, Alert);
  Write(out, "link_arrow.png", 8, 8, Arrow);
  Write(out, "notice_border.png", 552, 84, Border);
  Write(out, "interstitial_art.png", 552, 190, Art);
  return failed ? 1 : 0;
}
