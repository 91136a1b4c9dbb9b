/*
 * Builds each path by stacking joins: a suite root is normalised once, then state, product,
 * temporary and book directories are each derived from the level above, so a directory renamed at
 * one level moves what hangs below it. Callers that hold a workspace instead of a suite root use
 * the workspace variants, which first map it to a suite root and a book id and then call the plain
 * functions. No state is shared, so the functions can be called in any order.
 */
#include "trelmont/ostrane/layout.hpp"

#include "trelmont/pathx/pathx.hpp"

namespace trelmont::ostrane {

using pathx::join;
using pathx::normalize;

std::string suite_root(std::string_view suite) { return normalize(suite); }
std::string state_dir(std::string_view suite) { return join(normalize(suite), ".ostrane"); }
std::string products_root(std::string_view suite) { return join(state_dir(suite), "products"); }
std::string product_dir(std::string_view suite, std::string_view product) {
  return join(products_root(suite), product);
}
// An empty `relative` gives the product directory itself. An absolute one replaces the whole
// prefix, because join drops its base: "/etc/x" comes back as "/etc/x".
std::string product_artifact(std::string_view suite, std::string_view product, std::string_view relative) {
  return join(product_dir(suite, product), relative);
}
std::string product_service_path(std::string_view suite, std::string_view product) {
  return product_artifact(suite, product, "service.json");
}
std::string product_cache_path(std::string_view suite, std::string_view product) {
  return product_artifact(suite, product, "cache");
}
std::string tmp_root(std::string_view suite) { return join(normalize(suite), ".tmp"); }
std::string tmp_products_root(std::string_view suite) { return join(tmp_root(suite), "products"); }
std::string product_tmp_dir(std::string_view suite, std::string_view product) {
  return join(tmp_products_root(suite), product);
}
std::string books_root(std::string_view suite) { return join(normalize(suite), "books"); }
std::string book_root(std::string_view suite, std::string_view book) { return join(books_root(suite), book); }
std::string book_artifact(std::string_view suite, std::string_view book, std::string_view relative) {
  return join(book_root(suite, book), relative);
}
// Here the product sits under the book, not under the state directory: "/s", "tarnwick" and "b1"
// give "/s/books/b1/outputs/tarnwick".
std::string product_accepted_output_path(std::string_view suite, std::string_view product,
                                         std::string_view book) {
  return book_artifact(suite, book, join("outputs", product));
}

ProductHome product_home(std::string_view suite, std::string_view product, std::string_view book) {
  return ProductHome{
      .product = std::string(product),
      .dir = product_dir(suite, product),
      .service_path = product_service_path(suite, product),
      .cache_path = product_cache_path(suite, product),
      .tmp_dir = product_tmp_dir(suite, product),
      .accepted_output_path = product_accepted_output_path(suite, product, book),
  };
}

namespace {

// Whether the normalised workspace `w` is one book's directory inside a "books" directory.
bool inside_books(const std::string& w) { return pathx::basename(pathx::dirname(w)) == "books"; }

}  // namespace

// The text is normalised first because dirname and basename take it literally.
// "/home/u/./books//b1" becomes "/home/u/books/b1", and two dirname steps then strip "b1" and
// "books" to leave "/home/u".
std::string suite_root_for_workspace_root(std::string_view workspace) {
  std::string w = normalize(workspace);
  if (inside_books(w)) return pathx::dirname(pathx::dirname(w));
  return w;
}

// Only the exact placeholder text triggers the lookup; an empty id is returned as it is.
std::string book_id_for_workspace_root(std::string_view workspace, std::string_view book) {
  if (book != kBookPlaceholder) return std::string(book);
  std::string w = normalize(workspace);
  // basename returns a view into the local `w`, so it is copied before `w` goes away.
  if (inside_books(w)) return std::string(pathx::basename(w));
  return std::string(kBookPlaceholder);
}

std::string product_artifact_for_workspace_root(std::string_view workspace, std::string_view product,
                                                std::string_view relative) {
  return product_artifact(suite_root_for_workspace_root(workspace), product, relative);
}

// An explicit book changes only the accepted output path: "/s/books/b1" with "b2" still has suite
// root "/s" but writes under "/s/books/b2".
ProductHome product_home_for_workspace_root(std::string_view workspace, std::string_view product,
                                            std::string_view book) {
  return product_home(suite_root_for_workspace_root(workspace), product,
                      book_id_for_workspace_root(workspace, book));
}

std::string product_display_dir(std::string_view product) {
  return ".ostrane/products/" + std::string(product);
}

std::string product_display_artifact(std::string_view product, std::string_view relative) {
  // Going through join here would normalise the text and drop a trailing "/" that
  // product_display_dir keeps.
  if (relative.empty()) return product_display_dir(product);
  return join(product_display_dir(product), relative);
}

}  // namespace trelmont::ostrane
