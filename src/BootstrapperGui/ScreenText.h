#pragma once

#include <boost/format.hpp>
#include <string>

#include "src/ui/Label.h"
#include "src/ui/LocalizedStrings.h"
#include "src/ui/Screen.h"

namespace Bootstrapper {

// Sets a text the program writes itself: the layout's key is dropped, so a
// later change of language does not put the layout's text back.
inline void SetLabelText(ui::Label* label, const std::string& text) {
  if (!label) return;
  label->textKey.clear();
  label->text = text;
}

inline void SetLabelText(const ui::Screen* screen, const std::string& id, const std::string& text) {
  if (screen) SetLabelText(screen->Find<ui::Label>(id), text);
}

// A translation used as a format: one that does not take the arguments falls
// back to the English text, and that failing too, to the key in braces.
template <typename... Args>
inline std::string FormatTranslation(const std::string& key, const Args&... args) {
  for (const std::string& format : {LocalizedStrings::Translate(key), LocalizedStrings::Instance().EnglishText(key)}) {
    try {
      boost::format f(format);
      (f % ... % args);
      return f.str();
    } catch (const boost::io::format_error&) {
    }
  }
  return "{" + key + "}";
}

}  // namespace Bootstrapper
