// Helpers for the tests of the grabber stores: a grabber package made with its links, and the
// links of one package as listed.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/grabber.hpp"
#include "store/packages.hpp"

namespace ovik::test {

inline NewPackage grabber_package(std::string name) {
  return NewPackage{std::move(name),   "/home/u/Downloads", PackageStage::Grabber,
                    LinkSource::Paste, std::nullopt,        true};
}

// A link for a package to come; sort_order follows the position unless given.
inline NewGrabbedLink grabbed(std::string url, int64_t sort_order = 0) {
  NewGrabbedLink l;
  l.url = std::move(url);
  l.name = l.url.substr(l.url.rfind('/') + 1);
  l.sort_order = sort_order;
  return l;
}

// A grabber package holding one link per url, in that order.
inline std::string grab(Db& db, std::string name, const std::vector<std::string>& urls) {
  std::vector<NewGrabbedLink> links;
  for (size_t i = 0; i < urls.size(); ++i)
    links.push_back(grabbed(urls[i], static_cast<int64_t>(i + 1)));
  auto id = create_package_with_links(db, grabber_package(std::move(name)), links);
  EXPECT_TRUE(id) << id.error().message();
  return id ? *id : std::string();
}

inline std::vector<GrabbedLink> links_in(Db& db, const std::string& package_id) {
  auto all = list_grabbed_links(db);
  EXPECT_TRUE(all) << all.error().message();
  std::vector<GrabbedLink> out;
  if (all)
    for (auto& l : *all)
      if (l.package_id == package_id) out.push_back(std::move(l));
  return out;
}

}  // namespace ovik::test
