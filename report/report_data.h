#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tk_reporter {

// The two parts of an event. Each keeps its fields in the order they were first set, which is
// the order of the members on the wire.
using StringFields = std::vector<std::pair<std::u16string, std::u16string>>;
using NumberFields = std::vector<std::pair<std::u16string, std::int32_t>>;

class DataBase {
public:
    virtual ~DataBase() = default;
    virtual void SetNumber(const std::u16string& name, std::int32_t value) = 0;
    virtual void SetString(const std::u16string& name, const std::u16string& text) = 0;

    const StringFields& Strings() const { return m_strings; }
    const NumberFields& Numbers() const { return m_numbers; }

protected:
    StringFields m_strings;
    NumberFields m_numbers;
};

// Each setter inserts the field or overwrites the field of the same name in its part.
class ReportData : public DataBase {
public:
    void SetNumber(const std::u16string& name, std::int32_t value) override;
    void SetString(const std::u16string& name, const std::u16string& text) override;
};

}  // namespace tk_reporter
