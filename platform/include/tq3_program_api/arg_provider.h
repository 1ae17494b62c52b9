// Argument providers: how commands and lifecycle calls receive their arguments.
//
// Argument tree format (a Boost property tree of strings):
//   the children named "arg", in order, are the arguments 0, 1, 2, ...; other children are
//   ignored. Each "arg" may carry an attribute "type" ("<xmlattr>.type") of "bool", "int",
//   "double", "string" or "load"; a getter for another type refuses it. Without the
//   attribute the text is parsed as the getter asks.
//   - bool: "true"/"false" or "1"/"0";
//   - int: a decimal integer that fits in 32 bits;
//   - double: a decimal number;
//   - load: ten child elements mass, x, y, z, xx, yy, zz, xy, xz, yz, each a number.
// In an XML file the same tree reads as:
//   <args>
//     <arg type="int">2</arg>
//     <arg type="load"><mass>1.5</mass><x>0</x>...<yz>0</yz></arg>
//   </args>
// and ArgProviderXml is given the <args> node (see readArgTreeFile).
// A missing or malformed argument throws PlatformError naming the argument and the reason,
// e.g. "argument 1: expected an int, got 'abc'".
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <boost/optional.hpp>
#include <boost/property_tree/ptree.hpp>

#include "tq3_program_api/content.h"
#include "tq3_program_api/platform_error.h"

namespace tq3_program_api {

using boost::property_tree::ptree;

class IArgProvider {
 public:
  virtual ~IArgProvider() = default;
  virtual std::size_t getArgCount() const = 0;
  virtual bool getBool(std::size_t index) const = 0;
  virtual int getInt(std::size_t index) const = 0;
  virtual double getDouble(std::size_t index) const = 0;
  virtual std::string getString(std::size_t index) const = 0;
  virtual Load getLoad(std::size_t index) const = 0;
  /// Empty when the argument is absent; throws like getLoad when it is present but malformed.
  virtual boost::optional<Load> getLoadOptional(std::size_t index) const = 0;
};

/// Arguments read from an argument tree (format above).
class ArgProviderXml : public IArgProvider {
 public:
  explicit ArgProviderXml(const ptree& tree);

  std::size_t getArgCount() const override;
  bool getBool(std::size_t index) const override;
  int getInt(std::size_t index) const override;
  double getDouble(std::size_t index) const override;
  std::string getString(std::size_t index) const override;
  Load getLoad(std::size_t index) const override;
  boost::optional<Load> getLoadOptional(std::size_t index) const override;

 private:
  const ptree& arg(std::size_t index, const char* type) const;
  std::vector<ptree> args_;
};

/// Builds argument trees in the format above.
class ArgTreeBuilder {
 public:
  ArgTreeBuilder& addBool(bool value);
  ArgTreeBuilder& addInt(int value);
  ArgTreeBuilder& addDouble(double value);
  ArgTreeBuilder& addString(const std::string& value);
  /// Adds a load argument; a load without value adds ten zeros.
  ArgTreeBuilder& addLoad(const Load& load);
  /// Adds an argument with this raw text and type attribute (empty: no attribute).
  ArgTreeBuilder& addRaw(const std::string& text, const std::string& type);
  const ptree& tree() const { return tree_; }

 private:
  ptree tree_;
};

/// Largest argument file or text read, in bytes.
constexpr std::size_t MAX_ARG_FILE_BYTES = 1u << 20;
/// Deepest element nesting read (an argument tree needs three levels: args, arg, field).
constexpr std::size_t MAX_ARG_TREE_DEPTH = 64;

/// Parses XML text whose root element is <args> and returns that node. `source` names
/// the text in messages. Throws PlatformError when the text is larger than
/// MAX_ARG_FILE_BYTES, nests deeper than MAX_ARG_TREE_DEPTH (checked before parsing, so a
/// hostile text cannot exhaust the stack), holds a DOCTYPE, entity declaration or NUL byte,
/// declares an encoding other than UTF-8, UTF-16, ISO-8859-1 or US-ASCII, is malformed or
/// has no <args> root; a refusal names the line. A text in UTF-8 or declaring no encoding
/// is taken as bytes (its values may hold bytes that are not UTF-8); one in another of
/// those encodings is read in it, its values then UTF-8.
ptree parseArgTreeXml(const std::string& text, const std::string& source);

/// Reads an argument tree from an XML file whose root element is <args>.
/// Only a regular file is read (a FIFO or device is refused without blocking on it).
/// Throws PlatformError when the file cannot be read, is not a regular file, or fails
/// parseArgTreeXml.
ptree readArgTreeFile(const std::string& path);

}  // namespace tq3_program_api
