#pragma once
// Where the products of the suite keep their files under a suite root. Every function is pure path
// arithmetic (trelmont::pathx join and normalize): nothing touches the file system or fails.
//
//   <suite>/.ostrane/products/<product>/{service.json,cache,...}
//   <suite>/.tmp/products/<product>/
//   <suite>/books/<book>/outputs/<product>/

#include <string>
#include <string_view>

namespace trelmont::ostrane {

inline constexpr std::string_view kBookPlaceholder = "<book-id>";

std::string suite_root(std::string_view suite);
std::string state_dir(std::string_view suite);
std::string products_root(std::string_view suite);
std::string product_dir(std::string_view suite, std::string_view product);
std::string product_artifact(std::string_view suite, std::string_view product, std::string_view relative);
std::string product_service_path(std::string_view suite, std::string_view product);
std::string product_cache_path(std::string_view suite, std::string_view product);
std::string tmp_root(std::string_view suite);
std::string tmp_products_root(std::string_view suite);
std::string product_tmp_dir(std::string_view suite, std::string_view product);
std::string books_root(std::string_view suite);
std::string book_root(std::string_view suite, std::string_view book);
std::string book_artifact(std::string_view suite, std::string_view book, std::string_view relative);
std::string product_accepted_output_path(std::string_view suite, std::string_view product,
                                         std::string_view book);

// The standard places of one product.
struct ProductHome {
  std::string product;
  std::string dir;
  std::string service_path;
  std::string cache_path;
  std::string tmp_dir;
  std::string accepted_output_path;
};
ProductHome product_home(std::string_view suite, std::string_view product, std::string_view book);

// A workspace inside a "books" directory belongs to the suite above it; any other directory is its own suite
// root.
std::string suite_root_for_workspace_root(std::string_view workspace);
// An explicit book id wins; for the placeholder, a workspace inside "books" gives its own directory name.
std::string book_id_for_workspace_root(std::string_view workspace, std::string_view book);
std::string product_artifact_for_workspace_root(std::string_view workspace, std::string_view product,
                                                std::string_view relative);
ProductHome product_home_for_workspace_root(std::string_view workspace, std::string_view product,
                                            std::string_view book);

// Display forms, relative to the suite root: ".ostrane/products/" + product as plain text.
std::string product_display_dir(std::string_view product);
std::string product_display_artifact(std::string_view product, std::string_view relative);

}  // namespace trelmont::ostrane
