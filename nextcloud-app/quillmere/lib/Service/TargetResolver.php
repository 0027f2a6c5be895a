<?php

declare(strict_types=1);

namespace OCA\Quillmere\Service;

use OCA\GroupFolders\Folder\FolderDefinitionWithPermissions;
use OCA\GroupFolders\Folder\FolderManager;
use OCA\GroupFolders\Mount\MountProvider;
use OCP\App\IAppManager;
use OCP\Constants;
use OCP\Files\IRootFolder;
use OCP\Files\Mount\IMountPoint;
use OCP\Files\Storage\IStorageFactory;
use OCP\IUserManager;
use OCP\Server;

/**
 * Finds the storage of a request's target: a user's home storage, or a group
 * folder's storage as the groupfolders app mounts it (the way its own
 * groupfolders:scan does).
 */
final class TargetResolver {
	public function __construct(
		private readonly IUserManager $userManager,
		private readonly IRootFolder $rootFolder,
		private readonly IAppManager $appManager,
	) {
	}

	/**
	 * The target of a user, or the reason it has none, in occ's words
	 * ("Unknown user alice").
	 */
	public function user(string $uid): TargetFiles|string {
		if ($uid === '' || !$this->userManager->userExists($uid)) {
			return "Unknown user $uid";
		}
		$userFolder = $this->rootFolder->getUserFolder($uid);
		$otherMounts = [];
		$prefix = $userFolder->getPath() . '/';
		foreach ($this->rootFolder->getMountsIn($userFolder->getPath()) as $mount) {
			$point = rtrim($mount->getMountPoint(), '/');
			if (str_starts_with($point, $prefix)) {
				$otherMounts[] = substr($point, strlen($prefix));
			}
		}
		$storage = $userFolder->getStorage();
		$root = $userFolder->getInternalPath();
		return new TargetFiles($storage, $root, self::diskRoot($storage->getLocalFile($root)), $otherMounts, $uid);
	}

	/**
	 * The files mount of group folder $id and, for a scan of the whole folder,
	 * its trash and versions mounts as groupfolders:scan scans them; or the
	 * reason there is none, in occ's words ("Folder not found: 7").
	 *
	 * @return array{files: TargetFiles, mounts: array<string, IMountPoint>}|string
	 */
	public function groupFolder(int $id, bool $whole): array|string {
		if (!$this->appManager->isEnabledForAnyone('groupfolders') || !class_exists(FolderManager::class)) {
			return 'The groupfolders app is not enabled';
		}
		$folder = Server::get(FolderManager::class)->getFolder($id);
		if ($folder === null) {
			return "Folder not found: $id";
		}
		$mountProvider = Server::get(MountProvider::class);
		$loader = Server::get(IStorageFactory::class);
		$withPermissions = FolderDefinitionWithPermissions::fromFolder($folder, $folder->rootCacheEntry, Constants::PERMISSION_ALL);
		$mountPoint = '/' . $folder->mountPoint;
		$files = $mountProvider->getMount($withPermissions, $mountPoint);
		if ($files === null) {
			return "Folder not found: $id";
		}
		$storage = $files->getStorage();
		$mounts = ['files' => $files];
		if ($whole) {
			$mounts['trashbin'] = $mountProvider->getTrashMount($withPermissions, $mountPoint, $loader, null);
			$mounts['version'] = $mountProvider->getVersionsMount($withPermissions, $mountPoint, $loader);
		}
		return [
			'files' => new TargetFiles($storage, '', self::diskRoot($storage->getLocalFile('')), [], "__groupfolders/$id"),
			'mounts' => $mounts,
		];
	}

	private static function diskRoot(string|false $local): ?string {
		if ($local === false) {
			return null;
		}
		$real = realpath($local);
		return $real === false ? null : $real;
	}
}
