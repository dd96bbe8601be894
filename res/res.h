#pragma once

#include <span>
#include <string>

#include "kit/app.h"
#include "kit/resources.h"

// The installer's embedded resources: layouts, UI definition, tables, images and icon.
namespace res {

std::span<const kit::ResourceEntry> Entries();

// Widget names and their ids, sorted by name.
std::span<const kit::NamedId> NamedIds();

// Adds the resources and the named-id table to the application and applies the UI definition.
bool Load(kit::App& app, std::string* error);

inline constexpr const char* kUiDef = "uidef:xml_init";
inline constexpr const char* kMainLayout = "LAYOUT:XML_MAINWND";
inline constexpr const char* kMessageBoxLayout = "LAYOUT:XML_DLG_MESSAGE_BOX";

}  // namespace res
