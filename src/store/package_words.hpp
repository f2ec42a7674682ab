// The two closed vocabularies of a package: its stage (its links wait in the link grabber, or
// its downloads are in the download list) and the source its links came from. The code carries
// the enums; the store and JSON carry the words.
#pragma once

#include <string>

#include "store/vocabulary.hpp"

namespace ovik {

enum class PackageStage { Grabber, Downloads };

inline constexpr Vocabulary<PackageStage, 2> kPackageStages{{{
    {PackageStage::Grabber, "grabber"},
    {PackageStage::Downloads, "downloads"},
}}};

// Manual: added by hand as a download; Browser: caught from or sent by the browser; Folder: a
// watched folder; Crawl: a page scan; Remote: the phone.
enum class LinkSource { Manual, Paste, Clipboard, Browser, Folder, Remote, Crawl };

inline constexpr Vocabulary<LinkSource, 7> kLinkSources{{{
    {LinkSource::Manual, "manual"},
    {LinkSource::Paste, "paste"},
    {LinkSource::Clipboard, "clipboard"},
    {LinkSource::Browser, "browser"},
    {LinkSource::Folder, "folder"},
    {LinkSource::Remote, "remote"},
    {LinkSource::Crawl, "crawl"},
}}};

// JSON carries the word, never the enum's number.
template <typename J>
void to_json(J& j, PackageStage s) {
  j = std::string(kPackageStages.text(s));
}
template <typename J>
void to_json(J& j, LinkSource s) {
  j = std::string(kLinkSources.text(s));
}

}  // namespace ovik
