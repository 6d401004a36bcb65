// Data-source definitions read from a JSON file into the registry.
// Every valid definition is registered; the first bad one is reported.
#include "MyProj/PrjDBUtils/datasources_file.h"

#include "MyProj/wrapper/supervalue.h"
#include "goutils/db-utils/datasource.h"
#include "goutils/utils/logger.h"
#include "ostrel/files.h"
#include "ostrel/format.h"
#include "ostrel/host_paths.h"

namespace myproj::prjdbutils {

using myproj::wrapper::SuperValue;

ostrel::Error LoadDatasourcesFile(const std::string& path) {
  auto [doc, err] = myproj::wrapper::NewSVFromFile(path);
  if (err) return err;
  SuperValue list = *doc;
  if (!list.IsArray()) {
    auto inner = list.ValueByName("list");
    if (!inner || !inner->IsArray()) return ostrel::Errorf("%s: no list of data sources", path);
    list = *inner;
  }
  ostrel::Error first;
  list.Range([&](std::string_view, SuperValue& rec) {
    goutils::dbutils::dbconfig_item item{
        rec.StringByName("id", ""),           rec.StringByName("connstring", ""),
        rec.StringByName("drivername", ""),   rec.StringByName("dbtype", ""),
        rec.StringByName("field_prefix", ""), rec.StringByName("field_suffix", "")};
    const std::string shown = item.String();
    if (ostrel::Error e = goutils::dbutils::RegisterDatasource(std::move(item))) {
      if (!first) first = e;
    } else {
      goutils::utils::GlobalLogger().Infof("datasource registered: %s", shown);
    }
    return true;
  });
  doc->Clear();
  return first;
}

ostrel::Error InitDatasources(std::string_view declaration_file) {
  const std::size_t slash = declaration_file.rfind('/');
  const std::string dir = slash == std::string_view::npos
                              ? std::string()
                              : std::string(declaration_file.substr(0, slash + 1));
  const std::string path = dir + "datasources.json";
  ostrel::RegisterHostPath(path);
  ostrel::Error err;
  if (ostrel::FileIsExists(path)) err = LoadDatasourcesFile(path);
  goutils::dbutils::RegisterDefaultMainDatasource();
  return err;
}

}  // namespace myproj::prjdbutils
